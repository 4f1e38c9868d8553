#include "base/text.h"

namespace kiv::text {

namespace {

// Bounds of the second byte for each lead byte (Unicode table 3-7); the
// other continuation bytes are 0x80..0xBF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return b >= 0x80 && b <= 0xBF;
}

size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// How many leading bytes of `s` form a valid (possibly incomplete) prefix.
size_t valid_prefix(std::string_view s, size_t& needed) {
  unsigned char lead = static_cast<unsigned char>(s[0]);
  needed = expected_length(lead);
  if (needed <= 1) return needed;
  size_t i = 1;
  for (; i < needed && i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    bool ok = i == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  return i;
}

}  // namespace

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t needed = 0;
  size_t got = valid_prefix(s, needed);
  return needed != 0 && got == needed ? needed : 0;
}

size_t utf8_invalid_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t needed = 0;
  size_t got = valid_prefix(s, needed);
  return got == 0 ? 1 : got;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence_length(s.substr(i));
    if (n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(s.substr(i));
    }
  }
  return out;
}

}  // namespace kiv::text
