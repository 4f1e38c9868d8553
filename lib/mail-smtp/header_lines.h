// The header block of an outgoing message as every step of the send path
// reads it. A line ends at CR LF, at a bare LF or at a bare CR: the line
// ends DATA turns into CR LF, so no field can hide inside another line and
// still reach the server as a line of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::smtp {

// 2 for CR LF at `at`, 1 for a bare CR or LF there, 0 otherwise.
std::size_t line_break_length(std::string_view text, std::size_t at);

class HeaderLineReader {
 public:
  explicit HeaderLineReader(std::string_view message) : message_(message) {}

  // The next header line without its line end; nullopt once the empty line
  // that ends the block (or the end of the text) is reached.
  std::optional<std::string_view> next();
  // Whether that empty line was found; the body starts right after it.
  bool reached_body() const { return reached_body_; }
  std::size_t body_offset() const { return pos_; }

 private:
  std::string_view message_;
  std::size_t pos_ = 0;
  bool done_ = false;
  bool reached_body_ = false;
};

// A line that begins with a space or a tab continues the field before it.
bool is_continuation_line(std::string_view line);

// The text before the first colon, without the white space that the
// obsolete syntax allows before the colon ("Bcc :" names Bcc, as readers
// take it); nullopt for a line without a colon.
std::optional<std::string_view> header_field_name(std::string_view line);

}  // namespace kiv::smtp
