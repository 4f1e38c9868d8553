/*
 * Scans UTF-8 text once, counting characters and word starts, and sums the results over a
 * request's messages.
 */
#include "kiv-core-runtime/token_estimator.h"

#include <algorithm>

#include "base/text.h"

namespace kiv::runtime {

std::uint64_t CharWordEstimator::estimate_text(std::string_view text) const {
  std::uint64_t chars = 0;
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  // ASCII, most of every prompt, is judged here without decoding a character.
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    bool space;
    if (lead < 0x80) {
      ++pos;
      space = text::is_white_space(lead);
    } else {
      space = text::is_white_space(*text::next_char(text, pos));
    }
    ++chars;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words == 0) return 1;
  // The larger count wins: 40 characters in 3 words give max(10, 3) + 1 = 11, while "a b c d"
  // gives max(1, 4) + 1 = 5.
  return std::max(chars / 4, words) + 1;
}

std::uint64_t CharWordEstimator::estimate_request(const ConversationRequest& request) const {
  std::uint64_t total = 0;
  for (const auto& item : request.messages)
    total += estimate_text(item.role) + estimate_text(item.content) + 4;
  return total;
}

}  // namespace kiv::runtime
