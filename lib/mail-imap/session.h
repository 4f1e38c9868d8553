// The IMAP protocol client over one stream: reads responses through the
// incremental parser, runs built commands (literals included) and keeps the
// tag counter. A session that met an I/O error, a time-out, a framing error
// or the end of the stream is broken: every later call fails at once with
// that error, so nobody reads the leftovers of an earlier exchange.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-imap/client_error.h"
#include "mail-imap/command.h"
#include "mail-imap/parser.h"
#include "mail-imap/response.h"
#include "platform/byte_stream.h"

namespace kiv::imap {

struct CommandResult {
  std::vector<Response> untagged;
  Response tagged;  // status OK
};

class ImapSession {
 public:
  static constexpr size_t kReadChunk = 8192;

  // `already_read`: bytes taken from the stream before the session existed
  // (they are parsed first).
  explicit ImapSession(std::unique_ptr<platform::ByteStream> stream, ParserLimits limits = {},
                       std::string already_read = {});
  ImapSession(ImapSession&&) noexcept = default;
  ImapSession& operator=(ImapSession&&) noexcept = default;

  // The next response of any kind.
  std::expected<Response, ClientError> read_response();
  // Writes protocol bytes as they are (continuation answers).
  std::expected<void, ClientError> send(std::string_view bytes);
  // Sends the command (waiting for a continuation before each literal),
  // then reads up to its tagged completion, which must be OK: NO and BAD
  // are errors carrying the server's text.
  std::expected<CommandResult, ClientError> run(const Command& command);
  // Reads up to the tagged completion of `tag` (untagged data collected);
  // a continuation request in between is an error.
  std::expected<CommandResult, ClientError> finish(std::string_view tag,
                                                   std::vector<Response> untagged = {});

  std::string next_tag() { return tags_.next(); }
  const std::optional<ClientError>& broken() const { return broken_; }
  // Marks the session broken (for checks made above this layer).
  void break_with(ClientError error) {
    if (!broken_) broken_ = std::move(error);
  }
  // Bytes received but not yet part of a returned response.
  size_t buffered() const { return parser_.buffered(); }
  platform::ByteStream& stream() { return *stream_; }
  std::unique_ptr<platform::ByteStream> release_stream() { return std::move(stream_); }

 private:
  std::unexpected<ClientError> fail(ClientError error);

  std::unique_ptr<platform::ByteStream> stream_;
  ResponseParser parser_;
  TagCounter tags_;
  std::optional<ClientError> broken_;
};

// A NO or BAD answer as the error carrying "[CODE args] text".
ClientError refused_by_server(const Response& tagged);

}  // namespace kiv::imap
