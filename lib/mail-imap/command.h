// The one place that writes IMAP command text: tags, atoms, quoted strings,
// synchronising literals and modified UTF-7 mailbox names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-imap/error.h"

namespace kiv::imap {

// Tags "a1", "a2", ... per client; "a0" is the identification command's own.
class TagCounter {
 public:
  std::string next();
  uint32_t last() const { return counter_; }

 private:
  uint32_t counter_ = 0;
};

// A command ready to send. Send chunks[0]; before each further chunk the
// server must have answered with a continuation request (each chunk but the
// last ends with a literal announcement).
struct Command {
  std::string tag;
  std::vector<std::string> chunks;
  std::string joined() const;  // for tests and logs without literals
};

class CommandBuilder {
 public:
  CommandBuilder(std::string tag, std::string_view name);

  // Protocol text our own code composes: sequence sets, item lists, flags.
  CommandBuilder& raw(std::string_view text);
  // A quoted string, backslash and double quote escaped; text with 8-bit
  // bytes, which a quoted string may not carry, goes as a literal. CR, LF
  // and NUL are refused either way.
  CommandBuilder& quoted_or_literal(std::string_view value);
  // An atom when it can be one, else a quoted string, else a literal.
  CommandBuilder& astring(std::string_view value);
  // Every mailbox argument: a folder's path (the server's own form) or a
  // name typed in UTF-8, written in the server's form (modified UTF-7, see
  // `mailbox_wire_name`) as `quoted_or_literal` writes it.
  CommandBuilder& mailbox(std::string_view name);
  // A synchronising literal: "{n}" CRLF, then the bytes as they are.
  CommandBuilder& literal(std::string_view bytes);

  // The finished command, or the first argument that was refused.
  std::expected<Command, ImapError> finish();

 private:
  void space();
  void write_quoted(std::string_view value);
  bool refuse_line_breaks(std::string_view value);

  Command command_;
  std::string current_;
  std::optional<ImapError> error_;
};

// The identification command, sent before any other, tagged "a0".
std::string identification_command();

}  // namespace kiv::imap
