/*
 * Builds an IMAP command piece by piece: the constructor writes tag and name, each accepted
 * argument adds a space and its text to current_, and finish ends the line. A literal closes the
 * current chunk, because its bytes must wait for the server's continuation request. A refused
 * argument is noted in error_ and reported by finish, so a chain of calls needs no checks in
 * between.
 */
#include "mail-imap/command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mail-imap/utf7.h"

namespace kiv::imap {
namespace {

bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    // The astring grammar allows this one bare; listing it here just sends such a value quoted.
    case ']':
      return false;
    default:
      return true;
  }
}

bool is_quotable(unsigned char c) { return c != '\r' && c != '\n' && c != 0 && c < 0x80; }

}  // namespace

// Raised before use, so the first tag is "a1" and "a0" stays free.
std::string TagCounter::next() { return "a" + std::to_string(++counter_); }

std::string Command::joined() const {
  std::string out;
  for (const auto& c : chunks) out += c;
  return out;
}

CommandBuilder::CommandBuilder(std::string tag, std::string_view name) {
  command_.tag = std::move(tag);
  current_ = command_.tag;
  current_ += ' ';
  current_ += name;
}

void CommandBuilder::space() { current_ += ' '; }

// A CR or LF in an argument would end the line early, and the server would read the rest as a new
// command.
bool CommandBuilder::refuse_line_breaks(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      if (!error_)
        error_ = ImapError{ImapErrorKind::invalid_input,
                           std::string("Invalid character in input: ") + c};
      return true;
    }
  }
  return false;
}

CommandBuilder& CommandBuilder::raw(std::string_view text) {
  if (refuse_line_breaks(text)) return *this;
  space();
  current_ += text;
  return *this;
}

void CommandBuilder::write_quoted(std::string_view value) {
  space();
  current_ += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') current_ += '\\';
    current_ += c;
  }
  current_ += '"';
}

CommandBuilder& CommandBuilder::quoted_or_literal(std::string_view value) {
  if (refuse_line_breaks(value)) return *this;
  if (!text::is_ascii(value)) return literal(value);
  write_quoted(value);
  return *this;
}

CommandBuilder& CommandBuilder::astring(std::string_view value) {
  // An empty value is no atom but is quotable, so it goes out as "" instead of vanishing.
  bool atom = !value.empty();
  bool quotable = true;
  for (unsigned char c : value) {
    atom = atom && is_atom_char(c);
    quotable = quotable && is_quotable(c);
  }
  // "NIL" as an atom would read back as nothing.
  if (atom && value != "NIL" && value != "nil" && value != "Nil") {
    space();
    current_ += value;
    return *this;
  }
  if (quotable) {
    write_quoted(value);
    return *this;
  }
  return literal(value);
}

CommandBuilder& CommandBuilder::mailbox(std::string_view name) {
  if (refuse_line_breaks(name)) return *this;
  return quoted_or_literal(mailbox_wire_name(name));
}

CommandBuilder& CommandBuilder::literal(std::string_view bytes) {
  space();
  // The size counts bytes, not characters: "é" in UTF-8 announces {2}. Those bytes open the next
  // chunk, and later arguments are appended after them.
  current_ += fmt::format("{{{}}}\r\n", bytes.size());
  command_.chunks.push_back(std::move(current_));
  current_.assign(bytes);
  return *this;
}

std::expected<Command, ImapError> CommandBuilder::finish() {
  if (error_) return std::unexpected(*error_);
  current_ += "\r\n";
  command_.chunks.push_back(std::move(current_));
  // Moves the command out, so a builder is good for one finish.
  return std::move(command_);
}

std::string identification_command() {
  return "a0 ID (\"name\" \"KIV Mail\" \"version\" \"0.3.0\")\r\n";
}

}  // namespace kiv::imap
