// Errors of the IMAP protocol layer (writer and parser) as values. The texts
// are the ones the error classification looks at, so keep them as they are.
#pragma once

#include <string>

namespace kiv::imap {

enum class ImapErrorKind {
  invalid_input,  // an argument the writer refuses (CR, LF, NUL)
  parse,          // a response that does not parse
  limit,          // a response or literal past the parser's limits
};

struct ImapError {
  ImapErrorKind kind;
  std::string text;
  friend bool operator==(const ImapError&, const ImapError&) = default;
};

inline constexpr const char* kUnparsableResponse = "Unable to parse status response";
inline constexpr const char* kUnexpectedResponse = "Encountered unexpected parse response";
inline constexpr const char* kNotUtf8 = "Unable to parse data as UTF-8 text";

}  // namespace kiv::imap
