/*
 * Trims UTF-8 text by whole characters and folds ASCII case. text::utf8_sequence_length measures a
 * sequence, decode turns it into a code point and is_white_space judges it. The trims return views
 * into the caller's bytes, so that buffer must outlive the result; ascii_lower builds a new string
 * instead.
 */
#include "kiv-core-model/wire_text.h"

#include <cstdint>

#include "base/text.h"

namespace kiv::model::wire_text {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed sequence of `len` bytes at the start of `s`.
char32_t decode(std::string_view s, std::size_t len) {
  auto b0 = static_cast<std::uint8_t>(s[0]);
  if (len == 1) return b0;
  // Keeps the payload bits of the lead byte: for three bytes, 0x7F >> 3 is 0x0F.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[k]) & 0x3F);
  return cp;
}

// Bytes of the white-space character that ends `s`, or 0.
std::size_t trailing_white_space(std::string_view s) {
  // Three bytes are enough, as the highest code point listed above, 0x3000, takes three in UTF-8.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (text::utf8_sequence_length(tail) == len) return is_white_space(decode(tail, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t len = text::utf8_sequence_length(text);
    // A length of 0 stops the trim before decode is called with it.
    if (len == 0 || !is_white_space(decode(text, len))) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (std::size_t len = trailing_white_space(text)) text.remove_suffix(len);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace kiv::model::wire_text
