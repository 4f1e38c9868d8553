#include "mail-smtp/message_data.h"

#include <vector>

#include "base/text.h"
#include "mail-smtp/header_lines.h"

namespace kiv::smtp {

std::expected<std::string, mail::MailError> transmitted_copy(std::string_view raw) {
  // The header block ends at the first empty line, the same one the
  // envelope's header lookup stops at, with lines split as DATA splits them.
  std::vector<std::string_view> lines;
  HeaderLineReader reader(raw);
  while (auto line = reader.next()) lines.push_back(*line);
  if (!reader.reached_body()) {
    return std::unexpected(mail::MailError::parse("Missing MIME header boundary"));
  }
  const std::string_view body = raw.substr(reader.body_offset());

  std::string out;
  out.reserve(raw.size() + 64);
  bool dropping = false;
  bool first = true;
  for (std::string_view line : lines) {
    if (!is_continuation_line(line)) {
      const auto name = header_field_name(line);
      dropping = name && text::equals_ignore_ascii_case(*name, "bcc");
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
  // Each line is copied whole: messages run to tens of megabytes, and a step
  // per character is slow in unoptimised builds.
  const char* const begin = message.data();
  const char* const stop = begin + message.size();
  const char* at = begin;
  bool line_start = true;
  while (at < stop) {
    const char* end = at;
    while (end < stop && *end != '\r' && *end != '\n') ++end;
    if (end > at) {
      if (*at == '.') out += '.';
      out.append(at, static_cast<std::size_t>(end - at));
      line_start = false;
    }
    if (end == stop) break;
    out += "\r\n";
    at = end + line_break_length(message, static_cast<std::size_t>(end - begin));
    line_start = true;
  }
  out += line_start && !out.empty() ? ".\r\n" : "\r\n.\r\n";
  return out;
}

}  // namespace kiv::smtp
