/*
 * Decodes, encodes and checks UTF-8, and builds white-space handling on top. One private function
 * decides whether a well-formed sequence starts at a position; both the decoder and the validator
 * rely on it, so they agree on what is malformed. The prefix, collapse and trim functions walk
 * text through the decoder and use byte positions to cut or copy the original bytes. Nothing is
 * kept between calls.
 */
#include "mail-core/text_units.h"

namespace kiv::mail {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // The second byte's range is narrowed for four lead bytes: E0 and F0 exclude overlong forms, ED
  // excludes surrogates, F4 excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the reads below in
  // bounds.
  if (pos + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// `pos` must be less than text.size(), since the first byte is read unchecked.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const std::size_t len = sequence_length(text, pos);
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = 0;
  switch (len) {
    case 1:
      c = b0;
      break;
    case 2:
      c = b0 & 0x1F;
      break;
    case 3:
      c = b0 & 0x0F;
      break;
    default:
      c = b0 & 0x07;
      break;
  }
  // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_scalar(text, pos);
  return pos;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_white_space(c)) {
      // Leading white space sets nothing, and a trailing run is never followed by the write below,
      // so neither leaves a space.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t pos = 0;
  std::size_t end = 0;
  bool seen = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_white_space(next_scalar(text, pos))) {
      if (!seen) begin = start;
      seen = true;
      // `end` moves past each non-space scalar, so inner white space is kept and only the trailing
      // run is cut.
      end = pos;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path, eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes.data() + pos, 8);
      // A set top bit marks a non-ASCII byte somewhere in the word; the sequence check then
      // advances until eight plain bytes line up again.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos >= bytes.size()) break;
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace kiv::mail
