/*
 * Walks a raw message line by line from its start, tests unfolded lines with is_header_field_line,
 * and returns a copy with one added line break when a stray line follows at least one real field.
 */
#include "mail-core/content/mime_header_block.h"

namespace kiv::mail {

bool is_header_field_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    // Unsigned, because on platforms where char is signed a byte from 0x80 up would compare below
    // 0x20 and end the name early.
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == ':' || c <= 0x20 || c == 0x7f) break;
    ++i;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

std::optional<std::string> end_header_block_at_stray_line(std::string_view raw) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < raw.size()) {
    const std::size_t newline = raw.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? raw.size() : newline;
    std::string_view line = raw.substr(pos, end - pos);
    const bool crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // the blank line that ends the block
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (first && line.starts_with("From ")) {
      // the mbox separator, which the parser skips
    } else if (first) {
      if (continuation || !is_header_field_line(line)) return std::nullopt;
      first = false;
    } else if (!continuation && !is_header_field_line(line)) {
      std::string out;
      out.reserve(raw.size() + 2);
      // The line before already ended in a line feed, so one more break makes an empty line: "A:
      // 1\nHello" becomes "A: 1\n\nHello".
      out.append(raw.substr(0, pos));
      out.append(crlf ? "\r\n" : "\n");
      out.append(raw.substr(pos));
      return out;
    }
    if (newline == std::string_view::npos) break;
    pos = newline + 1;
  }
  return std::nullopt;
}

}  // namespace kiv::mail
