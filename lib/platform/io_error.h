// I/O failures of the network layer as values: a kind callers can test and
// the display text that the error classification reads.
#pragma once

#include <string>

namespace kiv::platform {

enum class IoErrorKind {
  not_found,          // no address to connect to
  invalid_input,      // a destination we refuse to connect to
  permission_denied,  // the proxy wants credentials
  timed_out,          // a connect attempt or a read/write ran past its limit
  unexpected_eof,     // the peer closed before we had what we need
  other,              // anything without a kind of its own
  os,                 // an operating-system error; `os_code` holds errno
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  int os_code = 0;

  static IoError from_errno(int error_number);
  static IoError timed_out(std::string text) { return {IoErrorKind::timed_out, std::move(text)}; }
  static IoError eof() { return {IoErrorKind::unexpected_eof, "unexpected end of file"}; }

  const std::string& display() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace kiv::platform
