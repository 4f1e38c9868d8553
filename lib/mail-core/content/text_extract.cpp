#include "mail-core/content/text_extract.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KIV_TEXT_EXTRACT_AVX2 1
#endif

#include "base/text.h"

namespace kiv::mail {
namespace {

// An unsigned 32-bit number: digits of `radix` only, one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view digits, int radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> reference_text(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"lt", "<"},          {"gt", ">"},    {"amp", "&"},  {"#39", "'"},
      {"nbsp", "\xC2\xA0"}, {"quot", "\""}, {"apos", "'"},
  };
  for (const auto& [n, text] : kNamed)
    if (name == n) return std::string(text);
  if (name.front() != '#') return std::nullopt;
  std::optional<std::uint32_t> number;
  if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X')) {
    number = parse_u32(name.substr(2), 16);
  } else {
    number = parse_u32(name.substr(1), 10);
  }
  if (!number || *number > 0x10FFFF || (*number >= 0xD800 && *number <= 0xDFFF)) {
    return std::nullopt;
  }
  std::string out;
  kiv::text::append_utf8(out, *number);
  return out;
}

std::string decode_references(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t semi = text.substr(i, 12).find(';');
    if (semi != std::string_view::npos && semi > 1) {
      if (auto decoded = reference_text(text.substr(i + 1, semi - 1))) {
        out += *decoded;
        i += semi + 1;
        continue;
      }
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "mail-core/content/html_entities.inc"
};

const NamedReference* search_named(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* it =
      std::lower_bound(std::begin(kNamedReferences), end, name,
                       [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Nearly every reference in real mail is one of a handful; they are looked
// up once instead of by a search of the whole table each time.
const NamedReference* find_named(std::string_view name) {
  static const std::array<const NamedReference*, 5> kCommon = {
      search_named("amp;"), search_named("nbsp;"), search_named("lt;"), search_named("gt;"),
      search_named("quot;")};
  for (const NamedReference* r : kCommon)
    if (r->name == name) return r;
  return search_named(name);
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (text::ascii_lower_char(s[pos + i]) != prefix[i]) return false;
  return true;
}

// Reads an HTML character reference at `pos` (which holds "&") the way a
// browser does in text; returns the consumed length, 0 when it is none.
std::size_t html_reference(std::string_view s, std::size_t pos, std::string& out) {
  std::size_t i = pos + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint64_t value = 0;
    while (i < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0
                                : (s[i] >= '0' && s[i] <= '9'))) {
      const char c = text::ascii_lower_char(s[i]);
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (value > 0x10FFFF) value = 0x110000;  // saturate
      ++i;
    }
    if (i == digits) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t c = static_cast<char32_t>(value);
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    kiv::text::append_utf8(out, c);
    return i - pos;
  }
  std::size_t end = i;
  while (end < s.size() && end - i < 32 && is_ascii_alnum(s[end])) ++end;
  if (end == i) return 0;
  if (end < s.size() && s[end] == ';') {
    if (const NamedReference* r = find_named(s.substr(i, end - i + 1))) {
      out += r->text;
      return end + 1 - pos;
    }
  }
  // Legacy names that may stand without ";": the longest that matches.
  for (std::size_t len = end - i; len > 0; --len) {
    if (const NamedReference* r = find_named(s.substr(i, len))) {
      out += r->text;
      return len + 1;
    }
  }
  return 0;
}

// Bytes at which a run of plain text stops for a closer look: the space
// and everything below it, "<", "&", and the lead bytes that may begin
// non-ASCII white space.
constexpr std::array<bool, 256> kRunStops = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c <= 0x20; ++c) t[c] = true;
  for (unsigned char c : {'<', '&'}) t[c] = true;
  for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = true;
  return t;
}();

bool is_run_stop(char c) { return kRunStops[static_cast<unsigned char>(c)]; }

// The space, tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space_byte(char c) {
  return c == ' ' || static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x09) <= 4;
}

// Where a run of plain text ends, given the stop bytes and the spaces of a
// block as bit masks and whether the byte after the block is a stop (it
// tells whether a space in the last place is followed by a word): the
// first stop that is no space, or the first space before a stop.
template <int kWidth>
std::uint64_t run_ends_in_block(std::uint64_t stops, std::uint64_t spaces, bool stop_after) {
  const std::uint64_t followers = stops | (std::uint64_t{stop_after} << kWidth);
  return (stops & ~spaces) | (spaces & (followers >> 1));
}

// Where a run of plain text goes on at the stop `i`, the bytes before it
// copied to `out`: past white space that a word follows, which comes out
// as one space; else the run is over, and after white space a space is
// pending. True while the run goes on.
bool run_goes_on(const char* p, std::size_t& i, std::size_t n, char*& out, bool& pending) {
  if (!is_ascii_space_byte(p[i])) return false;
  std::size_t j = i + 1;
  while (j < n && is_ascii_space_byte(p[j])) ++j;
  i = j;
  if (j < n && !is_run_stop(p[j])) {
    *out++ = ' ';
    return true;
  }
  pending = true;
  return false;
}

// Moves a run over a block of `kWidth` bytes that is stored at `out`, given
// where the run ends in it: past the whole block when it does not end there,
// else to that end and on as run_goes_on says. False when the run is over.
template <int kWidth>
bool run_goes_past_block(std::uint64_t ends, const char* p, std::size_t& i, std::size_t n,
                         char*& out, bool& pending) {
  const auto at =
      ends == 0 ? std::size_t{kWidth} : static_cast<std::size_t>(std::countr_zero(ends));
  i += at;
  out += at;
  return ends == 0 || run_goes_on(p, i, n, out, pending);
}

#ifdef __SSE2__
// A run of plain text from `i` (a word byte), sixteen bytes at a time while
// the byte after them can be seen: each block is stored whole at `out`,
// which then moves by what of it belongs to the run (room for a block is
// the caller's to keep). False when the blocks ran out before the run did.
// Below the space and 0xE1..0xE3 are found by unsigned minimums.
bool copy_run_blocks_sse2(const char* p, std::size_t& i, std::size_t n, char*& out, bool& pending) {
  while (n - i > 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
    const __m128i markup =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    const __m128i from_e1 = _mm_sub_epi8(x, _mm_set1_epi8('\xE1'));
    const __m128i lead =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(from_e1, _mm_set1_epi8(2)), from_e1),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\xC2')));
    const auto stops =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, markup), lead)));
    const std::uint64_t ends =
        stops == 0
            ? 0
            : run_ends_in_block<16>(
                  stops,
                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))),
                  is_run_stop(p[i + 16]));
    if (!run_goes_past_block<16>(ends, p, i, n, out, pending)) return true;
  }
  return false;
}
#endif

#ifdef KIV_TEXT_EXTRACT_AVX2
// The same, 32 bytes at a time.
__attribute__((target("avx2"))) bool copy_run_blocks_avx2(const char* p, std::size_t& i,
                                                          std::size_t n, char*& out,
                                                          bool& pending) {
  while (n - i > 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
    const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x20)), x);
    const __m256i markup = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('<')),
                                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8('&')));
    const __m256i from_e1 = _mm256_sub_epi8(x, _mm256_set1_epi8('\xE1'));
    const __m256i lead =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(from_e1, _mm256_set1_epi8(2)), from_e1),
                        _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\xC2')));
    const auto stops = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(low, markup), lead)));
    const std::uint64_t ends =
        stops == 0 ? 0
                   : run_ends_in_block<32>(stops,
                                           static_cast<std::uint32_t>(_mm256_movemask_epi8(
                                               _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' ')))),
                                           is_run_stop(p[i + 32]));
    if (!run_goes_past_block<32>(ends, p, i, n, out, pending)) return true;
  }
  return false;
}
#endif

// A linear scan rather than a tree builder: tree building is quadratic on
// deeply nested markup, which any sender can produce. The text is written
// straight into the result's buffer, sized for the markup: text is never
// longer, except by one byte for a few references, so the room checked at
// each step covers what is left plus `kSlack`.
class TextRenderer {
 public:
  explicit TextRenderer(std::string_view html) : html_(html) {}

  std::string render() {
    std::string out;
    std::size_t capacity = html_.size() + 2 * kSlack;
    std::size_t written = 0;
    for (;;) {
      bool done = false;
      out.resize_and_overwrite(capacity, [&](char* buffer, std::size_t room) {
        done = render_some(buffer, buffer + written, buffer + room, written);
        return written;
      });
      if (done) return out;
      capacity += capacity / 2;
    }
  }

 private:
  static constexpr std::size_t kSlack = 64;
  inline static const bool kNoBreakSpaceIsSpace = kiv::text::is_white_space(0xA0);

  // Renders into `buffer`, whose first bytes up to `out` are written, until
  // the end (true) or until the room up to `end` runs short (false);
  // `written` is then how much of it holds text. The state lives in locals
  // while the loop runs: the text's bytes would alias members.
  bool render_some(char* const buffer, char* out, char* const end, std::size_t& written) {
    const std::string_view html = html_;
    const char* p = html.data();
    const std::size_t n = html.size();
    std::size_t i = next_;
    bool pending = pending_space_;
    std::string reference;
    // Words come out separated by one space; white space before the first
    // word of a line is dropped.
    const auto begin_word = [&] {
      if (pending && out != buffer && out[-1] != '\n') *out++ = ' ';
      pending = false;
    };
    bool done = true;
    while (i < n) {
      if (static_cast<std::size_t>(end - out) < n - i + kSlack) {
        done = false;
        break;
      }
      const char c = p[i];
      if (!is_run_stop(c)) {
        begin_word();
        copy_run(p, i, n, out, pending);
        continue;
      }
      if (c == '<') {
        if (const Markup m = markup(html, i); m.used != 0) {
          if (m.line_break) {
            *out++ = '\n';
            pending = false;
          }
          i += m.used;
          continue;
        }
      } else if (c == '&') {
        // The two references that stand in nearly all mail, read as the
        // lookup below reads them.
        if (n - i >= 5 && std::memcmp(p + i, "&amp;", 5) == 0) {
          begin_word();
          *out++ = '&';
          i += 5;
          continue;
        }
        if (n - i >= 6 && std::memcmp(p + i, "&nbsp;", 6) == 0 && kNoBreakSpaceIsSpace) {
          pending = true;
          i += 6;
          continue;
        }
        reference.clear();
        if (const std::size_t used = html_reference(html, i, reference)) {
          // Decoded text, character by character (a reference stands for
          // one or two).
          const std::string_view text = reference;
          std::size_t k = 0;
          while (k < text.size()) {
            if (const std::size_t space = space_length(text, k)) {
              pending = true;
              k += space;
              continue;
            }
            const std::size_t start = k;
            if (static_cast<unsigned char>(text[k]) < 0x80) {
              ++k;
            } else {
              kiv::text::next_char(text, k);
            }
            begin_word();
            for (std::size_t b = start; b < k; ++b) *out++ = text[b];
          }
          i += used;
          continue;
        }
      } else if (is_ascii_space_byte(c)) {
        pending = true;
        while (++i < n && is_ascii_space_byte(p[i])) {
        }
        continue;
      } else if (const std::size_t used = space_length(html, i)) {
        pending = true;
        i += used;
        continue;
      }
      // A byte that is a word of its own: a "<" or "&" that begins nothing,
      // a control character, a lead byte of no white space.
      begin_word();
      *out++ = c;
      ++i;
    }
    next_ = i;
    pending_space_ = pending;
    written = static_cast<std::size_t>(out - buffer);
    return done;
  }

  // Copies the run of plain text at `i` (a word byte): words and the white
  // space between them, which comes out as single spaces.
  void copy_run(const char* p, std::size_t& i, std::size_t n, char*& out, bool& pending) const {
#ifdef KIV_TEXT_EXTRACT_AVX2
    if (avx2_ && copy_run_blocks_avx2(p, i, n, out, pending)) return;
#endif
#ifdef __SSE2__
    if (copy_run_blocks_sse2(p, i, n, out, pending)) return;
#endif
    while (i < n) {
      if (!is_run_stop(p[i])) {
        *out++ = p[i++];
        continue;
      }
      if (!run_goes_on(p, i, n, out, pending)) return;
    }
  }

  struct Markup {
    std::size_t used = 0;  // 0: the "<" is plain text
    bool line_break = false;
  };

  // Reads markup at `pos` (a "<").
  static Markup markup(std::string_view s, std::size_t pos) {
    if (pos + 3 < s.size() && s[pos + 1] == '!' && s[pos + 2] == '-' && s[pos + 3] == '-') {
      const std::size_t close = s.find("-->", pos + 4);
      return {(close == std::string_view::npos ? s.size() : close + 3) - pos};
    }
    const bool closing = pos + 1 < s.size() && s[pos + 1] == '/';
    const std::size_t name_begin = pos + (closing ? 2 : 1);
    if (name_begin >= s.size()) return {};
    if (!is_ascii_alpha(s[name_begin])) {
      if (!closing && s[name_begin] != '!' && s[name_begin] != '?') return {};
      const std::size_t close = s.find('>', name_begin);
      return {(close == std::string_view::npos ? s.size() : close + 1) - pos};
    }
    std::size_t name_end = name_begin;
    while (name_end < s.size() && is_ascii_alnum(s[name_end])) ++name_end;
    // Only names of up to eight letters mean anything; one is lower-cased
    // into a number rather than into memory, where reading the bytes back
    // as a word would wait for each store.
    const std::size_t length = name_end - name_begin;
    const std::uint64_t name = length <= 8 ? packed_lower_name(s.substr(name_begin, length)) : 0;
    const std::size_t tag_end = end_of_tag(s, name_end);
    switch (tag_meaning(name)) {
      case Tag::kParagraph:
        return {tag_end - pos, closing};
      case Tag::kLineBreak:
        return {tag_end - pos, !closing};
      case Tag::kHidden:
        if (!closing) return {skip_element(s, tag_end, s.substr(name_begin, length)) - pos};
        break;
      case Tag::kOther:
        break;
    }
    return {tag_end - pos};
  }

  // Up to eight letters lower-cased, the first in the lowest byte.
  static constexpr std::uint64_t packed_lower_name(std::string_view name) {
    std::uint64_t packed = 0;
    for (std::size_t k = 0; k < name.size(); ++k) {
      const auto c = static_cast<unsigned char>(name[k]);
      packed |= std::uint64_t{c >= 'A' && c <= 'Z' ? c + 0x20u : c} << (8 * k);
    }
    return packed;
  }

  enum class Tag { kOther, kParagraph, kLineBreak, kHidden };

  // What a tag's name (packed as above) means to the text.
  static Tag tag_meaning(std::uint64_t name) {
    switch (name) {
      case packed_lower_name("p"):
        return Tag::kParagraph;
      case packed_lower_name("br"):
        return Tag::kLineBreak;
      case packed_lower_name("head"):
      case packed_lower_name("script"):
      case packed_lower_name("style"):
      case packed_lower_name("title"):
      case packed_lower_name("template"):
        return Tag::kHidden;
      default:
        return Tag::kOther;
    }
  }

  // One past the ">" that ends a tag; quoted attribute values may hold ">".
  static std::size_t end_of_tag(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '>') return pos + 1;
      if ((c == '"' || c == '\'') && pos > 0 && s[pos - 1] == '=') {
        const std::size_t close = s.find(c, pos + 1);
        if (close != std::string_view::npos) {
          pos = close + 1;
          continue;
        }
      }
      ++pos;
    }
    return s.size();
  }

  // Skips the content of an element whose text is never shown, up to and
  // including its end tag (a head also ends where the body begins).
  static std::size_t skip_element(std::string_view s, std::size_t pos, std::string_view name) {
    const std::string end_tag = "</" + text::ascii_lower(name);
    const bool head = end_tag == "</head";
    for (std::size_t i = pos; i < s.size(); ++i) {
      if (s[i] != '<') continue;
      if (starts_with_ci(s, i, end_tag)) return end_of_tag(s, i + end_tag.size());
      if (head && starts_with_ci(s, i, "<body")) return i;
    }
    return s.size();
  }

  // Lead bytes that may begin non-ASCII white space (U+0085, U+00A0, U+1680,
  // U+2000..U+205F, U+3000). No such lead byte can stand inside another
  // character, so every other byte from 0x80 up is part of a word.
  static bool may_begin_space(unsigned char c) {
    return c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
  }

  // The length of the white-space character at `pos`, 0 when it is none.
  static std::size_t space_length(std::string_view s, std::size_t pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (!may_begin_space(c)) return 0;
    std::size_t next = pos;
    return kiv::text::is_white_space(*kiv::text::next_char(s, next)) ? next - pos : 0;
  }

#ifdef KIV_TEXT_EXTRACT_AVX2
  const bool avx2_ = __builtin_cpu_supports("avx2");
#endif
  const std::string_view html_;
  // Where the next step goes on: the next byte to read, and whether white
  // space stands before it.
  std::size_t next_ = 0;
  bool pending_space_ = false;
};

}  // namespace

std::string strip_html_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  for (char c : html) {
    // "<" and ">" are single bytes that never occur inside a multi-byte
    // sequence, so a byte walk keeps every character whole.
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

std::string message_plain_text(const ParsedMessage& message) {
  if (message.text) return *message.text;
  if (message.html) return decode_html_entities(*message.html);
  return {};
}

std::string decode_html_entities(std::string_view html) {
  return kiv::text::collapse_white_space(decode_references(strip_html_tags(html)));
}

std::optional<ByteRange> find_src_attribute(std::string_view tag, char quote) {
  for (std::size_t i = 0; i + 5 <= tag.size(); ++i) {
    if (text::ascii_lower_char(tag[i]) != 's' || text::ascii_lower_char(tag[i + 1]) != 'r' ||
        text::ascii_lower_char(tag[i + 2]) != 'c' || tag[i + 3] != '=' || tag[i + 4] != quote) {
      continue;
    }
    const std::size_t close = tag.find(quote, i + 5);
    if (close == std::string_view::npos) return std::nullopt;
    return ByteRange{i, close + 1};
  }
  return std::nullopt;
}

std::string strip_src_attribute(std::string_view tag) {
  auto range = find_src_attribute(tag, '"');
  if (!range) range = find_src_attribute(tag, '\'');
  std::string out(tag);
  if (range) out.erase(range->begin, range->end - range->begin);
  return out;
}

std::string render_html_text(std::string_view html) { return TextRenderer(html).render(); }

}  // namespace kiv::mail
