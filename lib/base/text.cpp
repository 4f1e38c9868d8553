/*
 * Validates, repairs and walks UTF-8 text, with ASCII and white space helpers beside it. The
 * per-character functions rest on kLeads: valid_prefix reads it to see how far a sequence holds,
 * and sequence length, repair and next_char follow from that. Checks of a whole text go to an AVX2
 * validator if the processor has it and to a portable loop otherwise, and both must give the same
 * verdict. The trim functions and take_chars return views into the caller's text, which must
 * outlive them.
 */
#include "base/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Says that the compiler can build the AVX2 code, not that the processor can run it, which is
// asked at run time. The target attribute on each AVX2 function spares the rest of the file from
// needing that instruction set.
#define KIV_TEXT_AVX2 1
#endif

namespace kiv::text {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Per lead byte: the length of its sequence (0: cannot lead) and the bounds
// of the second byte, as the Unicode standard's table 3-7 lists them (no
// overlong forms, no surrogates, nothing above U+10FFFF); the other
// continuation bytes are 0x80..0xBF.
struct Lead {
  unsigned char length;
  unsigned char low;
  unsigned char high;
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const unsigned char length = b < 0x80                 ? 1
                                 : b >= 0xC2 && b <= 0xDF ? 2
                                 : b >= 0xE0 && b <= 0xEF ? 3
                                 : b >= 0xF0 && b <= 0xF4 ? 4
                                                          : 0;
    // Length 0 covers 80..BF, which can only continue, C0 and C1, which could only start overlong
    // forms, and F5..FF, which would lie above U+10FFFF.
    t[b] = {length, 0x80, 0xBF};
  }
  // Four leads have a tighter second byte. E0 9F BF would be U+07FF, which fits in two bytes; ED
  // A0 80 would be the surrogate U+D800; F0 8F BF BF would be U+FFFF, which fits in three; F4 90
  // 80 80 would be U+110000.
  t[0xE0].low = 0xA0;
  t[0xED].high = 0x9F;
  t[0xF0].low = 0x90;
  t[0xF4].high = 0x8F;
  return t;
}();

bool second_byte_ok(unsigned char lead, unsigned char b) {
  return b >= kLeads[lead].low && b <= kLeads[lead].high;
}

size_t expected_length(unsigned char lead) { return kLeads[lead].length; }

// How many leading bytes of `s` form a valid (possibly incomplete) prefix.
size_t valid_prefix(std::string_view s, size_t& needed) {
  // `s` must not be empty. The caller compares the result with `needed`: E4 B8 alone gives 2 of 3,
  // ED A0 80 gives 1 of 3, and a byte that cannot lead gives 0 of 0.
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

// With a fast path over ASCII: message bodies are large and mostly ASCII,
// and every one of them is checked.
bool is_valid_utf8_portable(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII 32 bytes at a time, then eight, up to the first byte that is not.
    while (i + 32 <= n) {
      // memcpy reads the words at any alignment. A byte is ASCII when its top bit is clear, so one
      // mask over the OR of all four words tests 32 bytes.
      std::uint64_t w[4];
      std::memcpy(w, s + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    if (i == n) break;
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high == 0) {
        i += 8;
        continue;
      }
      // On a little-endian machine the first byte is the lowest. If the byte at index 2 is the
      // first with its top bit set, the lowest set bit is 23, and 23 / 8 = 2.
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      } else {
        while (s[i] < 0x80) ++i;
      }
    } else if (s[i] < 0x80) {
      // Fewer than eight bytes are left, so ASCII is stepped over singly.
      ++i;
      continue;
    }
    // Then every character up to the next ASCII byte.
    while (i < n && s[i] >= 0x80) {
      const Lead lead = kLeads[s[i]];
      // Must come before the reads below, which go up to three bytes past i. A byte that reaches
      // this point is at least 0x80, so its length is 0 or from 2 to 4.
      if (lead.length == 0 || n - i < lead.length) return false;
      if (s[i + 1] < lead.low || s[i + 1] > lead.high) return false;
      if (lead.length >= 3 && !continuation(s[i + 2])) return false;
      if (lead.length == 4 && !continuation(s[i + 3])) return false;
      i += lead.length;
    }
  }
  return true;
}

#ifdef KIV_TEXT_AVX2
// The lookup validator of Keiser and Lemire ("Validating UTF-8 in less than
// one instruction per byte", 2021), 32 bytes at a time: three nibble table
// lookups classify every byte with the one before it, and two saturating
// subtractions find the bytes that must continue a three- or four-byte
// sequence. Without branches per character, text that mixes scripts (CJK
// words between ASCII spaces) costs no more than ASCII.
namespace avx2 {

// One bit for each fault that a pair of neighbouring bytes can show. Three tables are looked up,
// by the first byte's high nibble, its low nibble and the second byte's high nibble, and a fault
// stands only if all three have its bit.
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
// Sharing a bit with kTooLarge1000 loses nothing: both need a first byte 1111____ and a second
// byte 1000____, and both mean that the text is invalid.
constexpr std::uint8_t kOverlong4 = 1 << 6;
// Not a fault in itself, since longer sequences need two continuation bytes in a row. It has to be
// the top bit, because block_errors cancels it against a mask of 0x80.
constexpr std::uint8_t kTwoConts = 1 << 7;
// The faults that do not depend on the first byte's low nibble; every entry of kByte1Low holds
// them so that the AND lets them through.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(const std::array<std::uint8_t, 16>& t) {
  // The byte shuffle looks up within each 16-byte half separately, so both halves need the whole
  // table.
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The input shifted by N bytes, the last N bytes of the block before in front.
template <int N>
__attribute__((target("avx2"))) inline __m256i previous(__m256i input, __m256i before) {
  // The align instruction also works on each half alone. The permute first pairs the upper half of
  // `before` with the lower half of `input`, so each half gets the bytes that really precede it:
  // for N = 1, byte 0 is byte 31 of `before` and byte 16 is byte 15 of `input`.
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(before, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask clears
  // them, and keeps each index within 0..15.
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// A lead byte allows kTooShort, in case no continuation follows; an ASCII byte allows kTooLong, in
// case one does.
constexpr std::array<std::uint8_t, 16> kByte1High = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,                                            // 10______
    kTooShort | kOverlong2,                               // 1100____
    kTooShort,                                            // 1101____
    kTooShort | kOverlong3 | kSurrogate,                  // 1110____
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};  // 1111____

// The low nibble picks out single leads: 0 for C0, E0 and F0, 4 for F4, 13 for ED. Bits that
// belong to another high nibble are removed by kByte1High.
constexpr std::array<std::uint8_t, 16> kByte1Low = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
    kCarry | kOverlong2,                            // ____0001
    kCarry,
    kCarry,
    kCarry | kTooLarge,                  // ____0100
    kCarry | kTooLarge | kTooLarge1000,  // ____0101
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,  // ____1___
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // ____1101
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000};

// Worked example, ED A0: the first two tables leave kTooShort and kSurrogate, and the entry for
// 101_____ has only kSurrogate of these, so a fault remains. For ED 9F the entry for 1001____ has
// neither, and the pair passes.
constexpr std::array<std::uint8_t, 16> kByte2High = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 1000____
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 1001____
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 101_____
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};  // 11______

// Non-zero bytes where `input` (after `before`) is not valid UTF-8.
__attribute__((target("avx2"))) inline __m256i block_errors(__m256i input, __m256i before) {
  const __m256i prev1 = previous<1>(input, before);
  const __m256i byte_1_high = _mm256_shuffle_epi8(table(kByte1High), high_nibbles(prev1));
  const __m256i byte_1_low =
      _mm256_shuffle_epi8(table(kByte1Low), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  const __m256i byte_2_high = _mm256_shuffle_epi8(table(kByte2High), high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Saturating subtraction of 0x60 leaves the top bit set exactly for bytes from 0xE0 up: E0 gives
  // 80, DF gives 7F. So this marks places two after a three- or four-byte lead, and the next step,
  // with 0x70, places three after a four-byte lead.
  const __m256i third =
      _mm256_subs_epu8(previous<2>(input, before), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth =
      _mm256_subs_epu8(previous<3>(input, before), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  // Where a sequence needs its third or fourth byte, both sides are 0x80 and cancel. A surplus
  // continuation byte sets only `special`, a missing one only `must_continue`, and either stays as
  // an error.
  return _mm256_xor_si256(must_continue, special);
}

// Non-zero when the block ends inside a sequence.
__attribute__((target("avx2"))) inline __m256i ends_incomplete(__m256i input) {
  // Only the last three bytes can leave a sequence open: a four-byte lead at place 29, a lead of
  // three or more at 30, or any lead at 31. Subtracting 0xFF gives zero everywhere else.
  const __m256i max = _mm256_setr_epi8(
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF), char(0xFF),
      char(0xFF), char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
  return _mm256_subs_epu8(input, max);
}

// With `Copy`, each block is also stored to `out`: text that is kept once
// found valid is then read once.
template <bool Copy>
__attribute__((target("avx2"))) bool is_valid_utf8(std::string_view text, char* out) {
  // Errors are gathered and judged at the end, without an early return. With `Copy` the whole text
  // therefore reaches `out`, valid or not, and `out` needs room for text.size() bytes.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Zeros stand for ASCII before the text, so a continuation byte at the very start is reported as
  // too long.
  __m256i before = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  // Tells whether the block just read ended inside a sequence. That is a fault only if ASCII or
  // the end of the text comes next.
  __m256i incomplete = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Two ASCII blocks at a time, with one test for both: most of mail.
    for (; i + 64 <= n; i += 64) {
      const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
      if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) != 0) break;
      if constexpr (Copy) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), second);
      }
      // ASCII blocks skip block_errors, so a sequence left open by the block before has to be
      // charged here.
      errors = _mm256_or_si256(errors, incomplete);
      incomplete = _mm256_setzero_si256();
      // A later block looks back three bytes at most, so keeping the second block is enough.
      before = second;
    }
    // The inner loop may have moved i since the outer condition was tested, so a full block may no
    // longer be there to load.
    if (i + 32 > n) break;
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    if constexpr (Copy) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), input);
    if (_mm256_movemask_epi8(input) == 0) {
      errors = _mm256_or_si256(errors, incomplete);
      incomplete = _mm256_setzero_si256();
    } else {
      errors = _mm256_or_si256(errors, block_errors(input, before));
      // The old value is replaced without being added to `errors`, because block_errors has just
      // judged the open sequence with the bytes that follow it.
      incomplete = ends_incomplete(input);
    }
    before = input;
  }
  if (i < n) {
    // The rest padded with ASCII zeros, which end any open sequence early.
    alignas(32) unsigned char last[32] = {};
    // Copies exactly the bytes that remain, as a full load or store here would run past the end of
    // the text or of `out`.
    std::memcpy(last, s + i, n - i);
    if constexpr (Copy) std::memcpy(out + i, s + i, n - i);
    const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
    errors = _mm256_or_si256(errors, block_errors(input, before));
    // At most 31 bytes were left, so at least one zero follows them and block_errors has already
    // caught a cut-off sequence.
    incomplete = _mm256_setzero_si256();
  }
  // Needed when the length is a multiple of 32: no tail follows, and a sequence cut off by the end
  // is known only from `incomplete`.
  errors = _mm256_or_si256(errors, incomplete);
  return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace avx2
#endif

}  // namespace

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t needed = 0;
  size_t got = valid_prefix(s, needed);
  // A byte that cannot lead gives got and needed both 0, hence the extra test. Invalid, cut-off
  // and empty input all return 0.
  return needed != 0 && got == needed ? needed : 0;
}

size_t utf8_invalid_length(std::string_view s) {
  if (s.empty()) return 0;
  size_t needed = 0;
  size_t got = valid_prefix(s, needed);
  // For use where utf8_sequence_length returned 0. The result is at least 1 for text that is not
  // empty, so a caller's loop moves on. The cut-off E4 B8 is skipped as one unit of 2, but ED A0
  // 80 in three steps of 1.
  return got == 0 ? 1 : got;
}

bool is_valid_utf8(std::string_view text) {
#ifdef KIV_TEXT_AVX2
  // The processor is asked once, at the first call; initialising a local static is thread-safe in
  // C++.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return avx2::is_valid_utf8<false>(text, nullptr);
#endif
  return is_valid_utf8_portable(text);
}

bool copy_valid_utf8(std::string_view text, char* out) {
#ifdef KIV_TEXT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return avx2::is_valid_utf8<true>(text, out);
#endif
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return is_valid_utf8_portable(text);
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

int hex_value(char32_t c) {
  // The parameter is a full code point, so a character such as U+FF10 is compared whole and not
  // cut down to a byte first.
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int high = -1;
    int low = -1;
    // Both digits must lie inside the text, so "%4" at the end stays as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      high = hex_value(static_cast<unsigned char>(s[i + 1]));
      low = hex_value(static_cast<unsigned char>(s[i + 2]));
    }
    if (high >= 0 && low >= 0) {
      // Decoded bytes go straight to the output and are not looked at again: "%2541" becomes
      // "%41", not "A". The result may hold NUL or invalid UTF-8.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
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
      // Skips the whole broken prefix, so a character cut short yields one U+FFFD and not one per
      // byte.
      i += utf8_invalid_length(s.substr(i));
    }
  }
  return out;
}

}  // namespace kiv::text

namespace kiv::text {
namespace {

// next_char at a position before the end, without a call for ASCII, which
// most text is.
char32_t ascii_or_next_char(std::string_view s, size_t& pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // `pos` must be before the end; next_char then has a value, since broken bytes also give U+FFFD,
  // and the dereference holds.
  return *next_char(s, pos);
}

}  // namespace

std::optional<char32_t> next_char(std::string_view s, size_t& pos) {
  // Empty is returned only at the end. Every other call moves `pos` by at least one byte, so loops
  // over a text come to an end.
  if (pos >= s.size()) return std::nullopt;
  unsigned char lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t n = utf8_sequence_length(s.substr(pos));
  if (n == 0) {
    pos += utf8_invalid_length(s.substr(pos));
    return U'\uFFFD';
  }
  // The lead carries 5, 4 or 3 payload bits and each further byte 6. For E4 B8 AD: 4, then 4 << 6
  // | 0x38 = 0x138, then 0x138 << 6 | 0x2D = 0x4E2D.
  char32_t c = n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t i = 1; i < n; ++i) c = c << 6 | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so the output stays valid
  // whatever is passed in.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    auto c = next_char(s, next);
    // Broken bytes read as U+FFFD, which is not white space, so trimming stops in front of them.
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // A character has at most four bytes, so the walk back over continuation bytes stops there
    // even in a long run of them.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t pos = start;
    auto c = next_char(s, pos);
    // The character must end exactly at `end`. For a space followed by a stray 0x80, the walk back
    // lands on the space, which ends one byte early; without this test the stray byte would be
    // trimmed with it.
    if (pos != end || !c || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  bool gap = false;
  while (pos < s.size()) {
    const size_t start = pos;
    if (is_white_space(ascii_or_next_char(s, pos))) {
      gap = true;
      continue;
    }
    // The space is written only once a next word is found and something stands before it, so none
    // appears at either end.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    // The rest of the word, appended with it in one piece.
    while (pos < s.size()) {
      size_t next = pos;
      // `pos` is left in front of the white space, so that the outer loop reads it and sets `gap`.
      if (is_white_space(ascii_or_next_char(s, next))) break;
      pos = next;
    }
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are 0x80 or more and fall outside A..Z, so UTF-8 text stays
  // intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Folding ASCII case keeps the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (next_char(s, pos)) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, size_t max_chars) {
  size_t pos = 0;
  // Moves by whole characters, so the cut does not split a valid one, and a broken run counts as
  // one, as in char_count. A limit beyond the end gives back the whole text.
  for (size_t n = 0; n < max_chars && pos < s.size(); ++n) ascii_or_next_char(s, pos);
  return s.substr(0, pos);
}

}  // namespace kiv::text
