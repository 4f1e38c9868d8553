/*
 * Splits, searches and lower-cases UTF-8 text for the message-content code. The pieces from
 * splitting are views into the caller's buffer, which must outlive them.
 */
#include "mail-core/content/sanitize_text.h"

#include <glib.h>

namespace kiv::mail::text {

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    // The decoder advances pos past the character, so its first byte is kept here: in "ab c" the
    // space at 2 closes the piece 0..2.
    size_t here = pos;
    char32_t c = next_code_point(s, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t ifind_ascii(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // An empty needle matches at once, at from, if that lies within hay.
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (equals_ignore_ascii_case(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string unicode_lower(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  // Lowering can change the byte length, so offsets into the result need not fit s.
  gchar* lowered = g_utf8_strdown(valid, -1);
  std::string out(lowered);
  g_free(lowered);
  g_free(valid);
  return out;
}

}  // namespace kiv::mail::text
