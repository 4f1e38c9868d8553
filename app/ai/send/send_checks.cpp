/*
 * Cuts separated text into trimmed pieces and looks for line breaks in header texts.
 */
#include "app/ai/send/send_checks.h"

#include <algorithm>

#include "base/text.h"

namespace kiv::app {

std::vector<std::string> split_trimmed_list(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes text.size(), so empty text takes one pass and yields nothing; with a comma,
  // "a, ,b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    start = end + 1;
  }
  return pieces;
}

bool any_header_has_line_break(const std::vector<std::string_view>& headers) {
  return std::ranges::any_of(headers, [](std::string_view h) { return text::has_line_break(h); });
}

}  // namespace kiv::app
