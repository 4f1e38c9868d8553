// The incremental IMAP response parser: bytes in as they arrive, complete
// responses out. Literals are taken as their bytes arrive, never sized by
// the announcement; any framing or limit error is final for the stream.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mail-imap/error.h"
#include "mail-imap/response.h"

namespace kiv::imap {

struct ParserLimits {
  size_t max_literal = size_t{256} << 20;
  // A whole response with its literals: one full literal and room around it.
  size_t max_response = (size_t{256} << 20) + (size_t{8} << 20);
  // One line without its literals (long SEARCH answers fit).
  size_t max_line = size_t{8} << 20;
  size_t max_depth = 32;
};

class ResponseParser {
 public:
  explicit ResponseParser(ParserLimits limits = {});

  void feed(std::string_view bytes);
  // The next complete response, nullopt when more bytes are needed, or the
  // error that broke the stream (returned again on every later call).
  std::expected<std::optional<Response>, ImapError> next();

  bool broken() const { return error_.has_value(); }
  // Bytes received but not yet part of a returned response.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::unexpected<ImapError> fail(ImapError error);

  ParserLimits limits_;
  std::string buffer_;
  size_t start_ = 0;         // first byte of the response being framed
  size_t scan_ = 0;          // how far framing has looked
  size_t searched_ = 0;      // no line end before this (while past `scan_`)
  size_t literal_left_ = 0;  // bytes still owed to an announced literal
  std::optional<ImapError> error_;
};

// Parses one complete response (as framed above); exposed for tests.
std::expected<Response, ImapError> parse_response(std::string_view bytes, size_t max_depth = 32);

}  // namespace kiv::imap
