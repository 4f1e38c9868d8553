/*
 * Walks the header block of a message line by line and splits a line into its field name. The
 * reader moves one position through the text and returns views into it, so the text must outlive
 * them. The body offset is meaningful once next() has returned nullopt and reached_body() is true.
 */
#include "mail-smtp/header_lines.h"

namespace kiv::smtp {

std::size_t line_break_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  if (text[at] != '\r') return 0;
  return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

std::optional<std::string_view> HeaderLineReader::next() {
  if (done_) return std::nullopt;
  if (pos_ >= message_.size()) {
    done_ = true;
    return std::nullopt;
  }
  const std::size_t end = message_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) {
    const std::string_view last = message_.substr(pos_);
    pos_ = message_.size();
    return last;
  }
  const std::string_view line = message_.substr(pos_, end - pos_);
  // Moving past the break before the empty check leaves the position on the body: in "A:
  // b\r\n\r\nHi" it goes to 6, then 8.
  pos_ = end + line_break_length(message_, end);
  if (line.empty()) {
    done_ = true;
    reached_body_ = true;
    return std::nullopt;
  }
  return line;
}

bool is_continuation_line(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::optional<std::string_view> header_field_name(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}

}  // namespace kiv::smtp
