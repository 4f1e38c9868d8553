#include "mail-smtp/message_data.h"

#include <vector>

#include "base/text.h"

namespace kiv::smtp {

std::expected<std::string, mail::MailError> transmitted_copy(std::string_view raw) {
  // Lines end at LF with one CR before it dropped; the header block ends at
  // the first empty line, the same one the envelope's header lookup stops at.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  bool found = false;
  while (pos < raw.size()) {
    const std::size_t lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = raw.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      found = true;
      break;
    }
    lines.push_back(line);
  }
  if (!found) return std::unexpected(mail::MailError::parse("Missing MIME header boundary"));
  const std::string_view body = raw.substr(pos);

  std::string out;
  out.reserve(raw.size() + 64);
  bool dropping = false;
  bool first = true;
  for (std::string_view line : lines) {
    const bool continuation = line.front() == ' ' || line.front() == '\t';
    if (!continuation) {
      const std::size_t colon = line.find(':');
      dropping = colon != std::string_view::npos &&
                 text::equals_ignore_ascii_case(line.substr(0, colon), "bcc");
    }
    if (dropping) continue;
    if (!first) out += "\r\n";
    out += line;
    first = false;
  }
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string encode_data(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  out += line_start && !out.empty() ? ".\r\n" : "\r\n.\r\n";
  return out;
}

}  // namespace kiv::smtp
