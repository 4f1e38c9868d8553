// The IMAP protocol client over one stream: reads responses through the
// incremental parser, runs built commands (literals included) and keeps the
// tag counter. A session that met an I/O error, a time-out, a framing error
// or the end of the stream is broken: every later call fails at once with
// that error, so nobody reads the leftovers of an earlier exchange.
// Each command is bounded in the bytes it may receive and in the time it
// may take, so a server cannot hold a session (and every lock above it)
// or fill memory by answering without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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

// What one command may cost. The time is `base_time` plus a share for every
// byte sent or received (at `bytes_per_second`), so a long healthy download keeps
// going while a server that only trickles keep-alives is cut off.
struct CommandLimits {
  // Every byte of one command's responses, literals included. Commands
  // that fetch whole messages get room for the largest literal the parser
  // takes and a fetch window around it; every other answer is a list of
  // short lines, kept as parsed values that weigh several times their bytes.
  size_t max_bytes = size_t{32} << 20;
  size_t max_message_bytes = size_t{320} << 20;
  std::chrono::milliseconds base_time{60'000};
  size_t bytes_per_second = size_t{32} << 10;
  // The socket's own read limit: a read with more time left than this is
  // bounded by the socket, one with less by a wait for the remaining time.
  std::chrono::milliseconds read_timeout{20'000};
};

inline constexpr const char* kCommandTooLarge = "Response exceeds the size limit of one command";
inline constexpr const char* kCommandTimedOut = "IMAP command timed out";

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
                       std::string already_read = {}, CommandLimits command = {});
  ImapSession(ImapSession&&) noexcept = default;
  ImapSession& operator=(ImapSession&&) noexcept = default;

  // The next response of any kind, within the current command's bounds.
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

  // `run` and `finish` handing each untagged response to `each` as it
  // arrives instead of keeping them. After the first error of `each` the
  // rest of the answer is read and dropped, and that error is the result:
  // the session stays usable.
  using UntaggedSink = std::function<std::expected<void, ClientError>(Response&&)>;
  std::expected<Response, ClientError> run_each(const Command& command, const UntaggedSink& each);
  std::expected<Response, ClientError> finish_each(std::string_view tag, const UntaggedSink& each);

  // A new command's tag; its byte and time bounds start here.
  std::string next_tag() {
    begin_command();
    return tags_.next();
  }
  // Starts the bounds of a new exchange (`base_time` replaced by `base`
  // when given): an IDLE wait, the answer to DONE.
  void begin_command(std::optional<std::chrono::milliseconds> base = std::nullopt);
  // The current command fetches whole messages: `max_message_bytes` holds.
  void allow_message_bytes() { command_max_bytes_ = command_limits_.max_message_bytes; }
  const CommandLimits& command_limits() const { return command_limits_; }
  const std::optional<ClientError>& broken() const { return broken_; }
  // Marks the session broken (for checks made above this layer).
  void break_with(ClientError error) {
    if (!broken_) broken_ = std::move(error);
  }
  // The mailbox the last SELECT opened, with its UIDVALIDITY. None before
  // one and after a failed one (which leaves nothing selected); a mailbox
  // stays selected, its UIDs unchanged, until the next SELECT.
  struct Selection {
    std::string path;
    uint32_t uid_validity = 0;
  };
  const std::optional<Selection>& selection() const { return selection_; }
  void set_selection(std::optional<Selection> selection) { selection_ = std::move(selection); }
  // What the server announced with its login answer ([CAPABILITY ...] or
  // untagged CAPABILITY data); empty when it announced nothing there.
  const std::vector<std::string>& login_capabilities() const { return login_capabilities_; }
  void set_login_capabilities(std::vector<std::string> atoms) {
    login_capabilities_ = std::move(atoms);
  }
  // Bytes received but not yet part of a returned response.
  size_t buffered() const { return parser_.buffered(); }
  platform::ByteStream& stream() { return *stream_; }
  std::unique_ptr<platform::ByteStream> release_stream() { return std::move(stream_); }

 private:
  std::unexpected<ClientError> fail(ClientError error);
  // Reads the next bytes into the parser, within the command's bounds.
  std::expected<void, ClientError> read_more();

  std::unique_ptr<platform::ByteStream> stream_;
  ResponseParser parser_;
  TagCounter tags_;
  CommandLimits command_limits_;
  std::chrono::steady_clock::time_point command_started_;
  std::chrono::milliseconds command_base_{0};
  size_t command_max_bytes_ = 0;
  size_t command_bytes_ = 0;  // received
  size_t command_sent_ = 0;
  std::optional<ClientError> broken_;
  std::optional<Selection> selection_;
  std::vector<std::string> login_capabilities_;
};

// A NO or BAD answer as the error carrying "[CODE args] text".
ClientError refused_by_server(const Response& tagged);

}  // namespace kiv::imap
