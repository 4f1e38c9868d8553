#include "mail-core/content/text_extract.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace kiv::mail {
namespace {

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  for (char c : html) {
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

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower_ascii(s[pos + i]) != prefix[i]) return false;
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
      const char c = lower_ascii(s[i]);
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

// A linear scan rather than a tree builder: tree building is quadratic on
// deeply nested markup, which any sender can produce.
class TextRenderer {
 public:
  std::string render(std::string_view html) {
    // Text is rarely longer than its markup; one allocation in the usual case.
    out_.reserve(html.size() + 64);
    std::size_t i = 0;
    while (i < html.size()) {
      const char c = html[i];
      if (c == '<') {
        if (const std::size_t used = markup(html, i)) {
          i += used;
          continue;
        }
      } else if (c == '&') {
        std::string decoded;
        if (const std::size_t used = html_reference(html, i, decoded)) {
          text(decoded);
          i += used;
          continue;
        }
      }
      // Plain text up to the next markup or reference, in one piece.
      const std::size_t end = std::min(next_of(html, i + 1, '<', next_tag_),
                                       next_of(html, i + 1, '&', next_reference_));
      text(html.substr(i, end - i));
      i = end;
    }
    return std::move(out_);
  }

 private:
  // The first `c` at or after `from` (the end when there is none). The last
  // answer is kept in `cache`: asking again from before it costs nothing,
  // so a rare character is not searched for again at every step.
  static std::size_t next_of(std::string_view s, std::size_t from, char c, std::size_t& cache) {
    if (cache != kUnknown && cache >= from) return cache;
    const void* hit = from < s.size() ? std::memchr(s.data() + from, c, s.size() - from) : nullptr;
    cache = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
                           : s.size();
    return cache;
  }

  // Consumes markup at `pos` (a "<"); 0 when the "<" is plain text.
  std::size_t markup(std::string_view s, std::size_t pos) {
    if (pos + 3 < s.size() && s[pos + 1] == '!' && s[pos + 2] == '-' && s[pos + 3] == '-') {
      const std::size_t close = s.find("-->", pos + 4);
      return (close == std::string_view::npos ? s.size() : close + 3) - pos;
    }
    const bool closing = pos + 1 < s.size() && s[pos + 1] == '/';
    const std::size_t name_begin = pos + (closing ? 2 : 1);
    if (name_begin >= s.size()) return 0;
    if (!is_ascii_alpha(s[name_begin])) {
      if (!closing && s[name_begin] != '!' && s[name_begin] != '?') return 0;
      const std::size_t close = s.find('>', name_begin);
      return (close == std::string_view::npos ? s.size() : close + 1) - pos;
    }
    std::size_t name_end = name_begin;
    while (name_end < s.size() && is_ascii_alnum(s[name_end])) ++name_end;
    // Lower-cased in place; only names of up to eight letters mean anything.
    char lowered[8];
    const std::size_t length = name_end - name_begin;
    std::string_view name;
    if (length <= sizeof lowered) {
      for (std::size_t k = 0; k < length; ++k) lowered[k] = lower_ascii(s[name_begin + k]);
      name = std::string_view(lowered, length);
    }
    const std::size_t tag_end = end_of_tag(s, name_end);
    if (closing) {
      if (name == "p") line_break();
      return tag_end - pos;
    }
    if (name == "br") line_break();
    if (name == "head" || name == "script" || name == "style" || name == "title" ||
        name == "template") {
      return skip_element(s, tag_end, name) - pos;
    }
    return tag_end - pos;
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
    const std::string end_tag = "</" + std::string(name);
    for (std::size_t i = pos; i < s.size(); ++i) {
      if (s[i] != '<') continue;
      if (starts_with_ci(s, i, end_tag)) return end_of_tag(s, i + end_tag.size());
      if (name == "head" && starts_with_ci(s, i, "<body")) return i;
    }
    return s.size();
  }

  void line_break() {
    out_.push_back('\n');
    pending_space_ = false;
  }

  // Byte classes of text(): a word byte, the ASCII space, other ASCII
  // white space, or a lead byte that may begin non-ASCII white space
  // (U+0085, U+00A0, U+1680, U+2000..U+205F, U+3000). No such lead byte can
  // stand inside another character, so every other byte is part of a word.
  enum ByteClass : unsigned char { kWord, kSpace, kOtherSpace, kMaybeSpace };
  static constexpr std::array<ByteClass, 256> kByteClass = [] {
    std::array<ByteClass, 256> t{};
    t[' '] = kSpace;
    for (unsigned char c = 0x09; c <= 0x0D; ++c) t[c] = kOtherSpace;
    for (unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = kMaybeSpace;
    return t;
  }();

  static ByteClass class_at(std::string_view s, std::size_t pos) {
    return kByteClass[static_cast<unsigned char>(s[pos])];
  }

  // Words come out separated by one space; white space before the first
  // word of a line is dropped.
  void text(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (pos < n) {
      const ByteClass lead = class_at(s, pos);
      if (lead == kSpace || lead == kOtherSpace) {
        pending_space_ = true;
        ++pos;
        continue;
      }
      if (lead == kMaybeSpace) {
        if (const std::size_t used = space_length(s, pos)) {
          pending_space_ = true;
          pos += used;
          continue;
        }
      }
      if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
      pending_space_ = false;
      // The word, and the words after it that single spaces separate, come
      // out as they stand: copied in one piece.
      const std::size_t start = pos;
      if (lead == kMaybeSpace) ++pos;  // already found to be no space
      while (pos < n) {
        if (const std::size_t used = plain_block(s, pos)) {
          pos += used;
          continue;
        }
        const ByteClass c = class_at(s, pos);
        if (c == kWord) {
          ++pos;
        } else if (c == kSpace && pos + 1 < n && class_at(s, pos + 1) == kWord) {
          pos += 2;
        } else if (c == kMaybeSpace && space_length(s, pos) == 0) {
          ++pos;
        } else {
          break;
        }
      }
      out_.append(s.substr(start, pos - start));
    }
  }

  // Bytes at `pos` that belong to a run of text() as they stand: printable
  // ASCII with no two spaces in a row. Returns how many may be taken (up to
  // 16, or 8 near the end; never a last space, whose follower is not known
  // yet); 0 when the first byte needs a closer look.
  static std::size_t plain_block(std::string_view s, std::size_t pos) {
#ifdef __SSE2__
    // Sixteen at a time, or the plain bytes before the first that is not:
    // below the space and from 0x80 up are the bytes that compare below
    // 0x20 as signed; a run also stops before two spaces in a row.
    if (s.size() - pos >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
      const auto other =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20))));
      const auto spaces =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
      const unsigned stop = other | (spaces & (spaces >> 1)) | 0x10000u;
      auto plain = static_cast<std::size_t>(std::countr_zero(stop));
      // A space at the end is left for the loop, which sees its follower.
      if (plain > 0 && (spaces >> (plain - 1) & 1u) != 0) --plain;
      return plain;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    if (s.size() - pos < 8) return 0;
    std::uint64_t x;
    std::memcpy(&x, s.data() + pos, 8);
    // Any byte of 0x80 or more, or below the space.
    if (((x | ((x - 0x20 * kOnes) & ~x)) & kHigh) != 0) return 0;
    // The spaces: bytes of x ^ 0x20.. that are zero (all bytes are < 0x80).
    const std::uint64_t y = x ^ (0x20 * kOnes);
    const std::uint64_t spaces = ~(((y & ~kHigh) + ~kHigh) | y) & kHigh;
    if ((spaces & (spaces << 8)) != 0) return 0;
    return (spaces >> 63) != 0 ? 7 : 8;
  }

  // The length of the white-space character at `pos`, 0 when it is none.
  static std::size_t space_length(std::string_view s, std::size_t pos) {
    std::size_t next = pos;
    return kiv::text::is_white_space(*kiv::text::next_char(s, next)) ? next - pos : 0;
  }

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  std::string out_;
  bool pending_space_ = false;
  std::size_t next_tag_ = kUnknown;
  std::size_t next_reference_ = kUnknown;
};

}  // namespace

std::string message_plain_text(const ParsedMessage& message) {
  if (message.text) return *message.text;
  if (message.html) return decode_html_entities(*message.html);
  return {};
}

std::string decode_html_entities(std::string_view html) {
  return kiv::text::collapse_white_space(decode_references(strip_tags(html)));
}

std::optional<ByteRange> find_src_attribute(std::string_view tag, char quote) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + 5 <= tag.size(); ++i) {
    if (lower(tag[i]) != 's' || lower(tag[i + 1]) != 'r' || lower(tag[i + 2]) != 'c' ||
        tag[i + 3] != '=' || tag[i + 4] != quote) {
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

std::string render_html_text(std::string_view html) { return TextRenderer().render(html); }

}  // namespace kiv::mail
