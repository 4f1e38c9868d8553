// Format checks. Dates and times follow RFC 3339 (with leap seconds only at
// 23:59:60 UTC), durations its appendix A, e-mail addresses RFC 5321
// mailboxes, host names RFC 1123 with IDNA2008 (libidn2 plus the contextual
// rules it leaves out), URIs RFC 3986 (Boost.URL), IRIs RFC 3987, URI
// templates RFC 6570 and JSON pointers RFC 6901.
#include "kiv-core-tools/schema_formats.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "kiv-core-tools/schema_regex.h"
#include "kiv-core-tools/schema_utf8.h"

namespace kiv::tools {
namespace {

// Turns a format name into a Format value and tests a string against it, answering yes or no
// without giving a reason for a refusal. A caller gets the value from format_by_name and hands it
// to matches_format, whose switch picks one checker. The checkers build on one another: date_time
// joins full_date and full_time, email reuses the host name and address checks, and an IRI is
// rewritten as a URI before uri_like parses it. What outlives a call is constant tables and RE2
// patterns that are compiled on first use and then shared.
constexpr std::array<std::pair<std::string_view, Format>, 19> kFormats{{
    {"date-time", Format::kDateTime},
    {"date", Format::kDate},
    {"time", Format::kTime},
    {"duration", Format::kDuration},
    {"email", Format::kEmail},
    {"idn-email", Format::kIdnEmail},
    {"hostname", Format::kHostname},
    {"idn-hostname", Format::kIdnHostname},
    {"ipv4", Format::kIpv4},
    {"ipv6", Format::kIpv6},
    {"uri", Format::kUri},
    {"uri-reference", Format::kUriReference},
    {"iri", Format::kIri},
    {"iri-reference", Format::kIriReference},
    {"uuid", Format::kUuid},
    {"uri-template", Format::kUriTemplate},
    {"json-pointer", Format::kJsonPointer},
    {"relative-json-pointer", Format::kRelativeJsonPointer},
    {"regex", Format::kRegex},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bounds test comes first, so an escape cut short by the end of s, such as "%4", is refused
// without reading past it.
bool pct_encoded(std::string_view s, size_t pos) {
  return pos + 2 < s.size() && s[pos] == '%' && is_hex(s[pos + 1]) && is_hex(s[pos + 2]);
}

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  // Bounds are checked before any read. On failure value may hold a partial number, so callers
  // must return without using it.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool full_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  // The exact length must be tested first, because it makes the fixed indexes here and the field
  // offsets below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range has to be settled before the next line uses m - 1 as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  const int max = (m == 2 && leap_year(y)) ? 29 : kDays[m - 1];
  return d <= max;
}

// HH:MM:SS[.frac](Z|+HH:MM|-HH:MM), with a leap second allowed only where
// the time is 23:59 in UTC.
bool full_time(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // Nine characters is the shortest form, "HH:MM:SSZ", so the fixed indexes below stay in range.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!digits(s, 0, 2, h) || !digits(s, 3, 2, m) || !digits(s, 6, 2, sec)) return false;
  size_t pos = 8;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // A dot must be followed by at least one digit; the number of digits is not limited.
    if (pos == start) return false;
  }
  // The zone is mandatory: "12:00:00.5" runs out of text here and is refused.
  if (pos >= s.size()) return false;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return false;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // A numeric offset is exactly six characters and must end the string, which also rules out
    // trailing text.
    if (s.size() - pos != 6 || s[pos + 3] != ':') return false;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om)) return false;
    if (oh > 23 || om > 59) return false;
    // The sign is kept so that subtracting the offset from local time gives UTC: "-08:00" becomes
    // -480.
    offset_minutes = (oh * 60 + om) * (s[pos] == '+' ? 1 : -1);
  } else {
    return false;
  }
  // Second 60 passes this range check for any time of day; the next block then narrows it.
  if (h > 23 || m > 59 || sec > 60) return false;
  if (sec == 60) {
    // Subtracting the offset can leave the day on either side, so the result is wrapped into
    // 0..1439. For 00:59:60+01:00 it is 59 - 60 = -1, which wraps to 1439, that is 23:59, and
    // passes. For 15:59:60-08:00 it is 959 + 480 = 1439, which passes too.
    const int utc = ((h * 60 + m - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool date_time(std::string_view s) {
  // The length test guards s[10]. Only the separator is judged here; an empty time part is left
  // for full_time to refuse.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return full_date(s.substr(0, 10)) && full_time(s.substr(11));
}

// Units must run in order without gaps: "P1Y2M" matches, but "P1Y2D" does not, since days after
// years need months between them. Every T needs at least one time unit after it, and weeks stand
// alone. The pattern has no anchors of its own, so it must be used with FullMatch.
const re2::RE2& duration_re() {
  static const re2::RE2 re(
      "P(?:(?:[0-9]+Y(?:[0-9]+M(?:[0-9]+D)?)?|[0-9]+M(?:[0-9]+D)?|[0-9]+D)"
      "(?:T(?:[0-9]+H(?:[0-9]+M(?:[0-9]+S)?)?|[0-9]+M(?:[0-9]+S)?|[0-9]+S))?"
      "|T(?:[0-9]+H(?:[0-9]+M(?:[0-9]+S)?)?|[0-9]+M(?:[0-9]+S)?|[0-9]+S)"
      "|[0-9]+W)");
  return re;
}

bool ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  const std::string text(s);
  in_addr addr{};
  // glibc refuses leading zeros and anything but four decimal parts.
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool ipv6(std::string_view s) {
  // The longest text form has six groups with their colons (30 characters) followed by a dotted
  // IPv4 tail (15), hence 45.
  if (s.empty() || s.size() > 45) return false;
  // Filtering the characters first also keeps out an embedded NUL, so the C string given to
  // inet_pton below is the whole input.
  for (const char c : s) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  const std::string text(s);
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// --- host names -------------------------------------------------------------

struct Scripts {
  re2::RE2 greek{"\\p{Greek}"};
  re2::RE2 hebrew{"\\p{Hebrew}"};
  re2::RE2 kana_han{"[\\p{Hiragana}\\p{Katakana}\\p{Han}]"};
  re2::RE2 rtl{"[\\p{Hebrew}\\p{Arabic}\\p{Syriac}\\p{Thaana}\\p{Nko}]"};
};

// The function-local static compiles the patterns once, on first use, with initialisation that is
// thread-safe in C++. Later calls share the same const object.
const Scripts& scripts() {
  static const Scripts s;
  return s;
}

// RE2 works on UTF-8, so the code point is encoded first; the full match then tests exactly that
// one character.
bool in_script(const re2::RE2& re, char32_t cp) {
  std::string text;
  utf8::append(text, cp);
  return re2::RE2::FullMatch(text, re);
}

// The contextual rules for CONTEXTO code points, which libidn2 does not
// apply.
bool contexto_ok(const std::u32string& label) {
  for (size_t i = 0; i < label.size(); ++i) {
    const char32_t c = label[i];
    if (c == 0x00B7) {
      // The middle dot is accepted only between two 'l's, as in Catalan "l·l". The index tests
      // come first so that neither neighbour is read outside the label.
      if (i == 0 || i + 1 >= label.size() || label[i - 1] != 'l' || label[i + 1] != 'l') {
        return false;
      }
    } else if (c == 0x0375) {
      // The Greek numeral sign looks forward: a Greek character must follow it.
      if (i + 1 >= label.size() || !in_script(scripts().greek, label[i + 1])) return false;
    } else if (c == 0x05F3 || c == 0x05F4) {
      // The Hebrew geresh and gershayim look backward: a Hebrew character must come before them.
      if (i == 0 || !in_script(scripts().hebrew, label[i - 1])) return false;
    } else if (c == 0x30FB) {
      // The katakana middle dot needs a kana or Han character anywhere in the label, not beside
      // it, so the whole label is scanned. The dot itself does not count.
      bool found = false;
      for (const char32_t other : label) {
        if (other != 0x30FB && in_script(scripts().kana_han, other)) found = true;
      }
      if (!found) return false;
    }
  }
  bool arabic_indic = false;
  bool extended = false;
  for (const char32_t c : label) {
    arabic_indic |= c >= 0x0660 && c <= 0x0669;
    extended |= c >= 0x06F0 && c <= 0x06F9;
  }
  // Either set of Arabic digits may appear alone; a label holding digits from both is refused.
  return !(arabic_indic && extended);
}

bool ascii_label(std::string_view label) {
  // DNS limits a label to 63 octets. The empty test also makes front() and back() below valid, and
  // it is what refuses doubled or trailing dots in a host name.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

bool u_label(const std::string& label, int flags);

// An ASCII label; one with "--" in positions 3 and 4 must be a valid A-label.
bool ldh_or_a_label(const std::string& label) {
  if (!ascii_label(label)) return false;
  if (label.size() < 4 || label[2] != '-' || label[3] != '-') return true;
  // With "--" in positions 3 and 4, only the "xn" prefix, in either case, is accepted; "ab--cd"
  // fails here.
  if ((label[0] != 'x' && label[0] != 'X') || (label[1] != 'n' && label[1] != 'N')) return false;
  char* decoded = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
  if (rc != IDN2_OK || decoded == nullptr) {
    // libidn2 allocates the result, so it must go back through idn2_free on each path, including a
    // failure that still set the pointer.
    if (decoded) idn2_free(decoded);
    return false;
  }
  const std::string unicode(decoded);
  idn2_free(decoded);
  // Decoding alone is not enough: the decoded text has to pass the same rules as a label written
  // directly in Unicode.
  return u_label(unicode, 0);
}

// Checks a label written in Unicode. The flags are added to the libidn2 lookup: with 0 the text
// must already be in NFC, while IDN2_NFC_INPUT lets the library normalise it first.
bool u_label(const std::string& label, int flags) {
  const auto cps = utf8::decode(label);
  if (!cps || cps->empty()) return false;
  if (cps->front() == '-' || cps->back() == '-') return false;
  // A Unicode label may not carry "--" in positions 3 and 4, so an A-label cannot decode to
  // something that looks like another A-label.
  if (cps->size() >= 4 && (*cps)[2] == '-' && (*cps)[3] == '-') return false;
  bool ascii = true;
  for (const char32_t c : *cps) ascii &= c < 0x80;
  // Pure ASCII needs no IDNA lookup and follows the plain label rule.
  if (ascii) return ascii_label(label);
  if (!contexto_ok(*cps)) return false;
  uint8_t* out = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, IDN2_NO_TR46 | flags);
  // The 63-octet limit applies to the encoded "xn--" form, which can be longer than the label has
  // characters.
  const bool ok = rc == IDN2_OK && out != nullptr &&
                  std::string_view(reinterpret_cast<char*>(out)).size() <= 63;
  if (out) idn2_free(out);
  return ok;
}

bool hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    // When no dot is left, find returns npos and min turns that into the end of the string,
    // marking the last label. For "a.b." the last label is empty, so the trailing dot is refused.
    const size_t end = std::min(s.find('.', start), s.size());
    if (!ldh_or_a_label(std::string(s.substr(start, end - start)))) return false;
    if (end == s.size()) return true;
    start = end + 1;
  }
}

bool starts_with_digit(const std::u32string& label) {
  return !label.empty() && label[0] >= '0' && label[0] <= '9';
}

// In a right-to-left label European and Arabic-Indic digits may not mix
// (the fourth bidi rule, which libidn2 does not apply).
bool rtl_digits_ok(const std::u32string& label) {
  bool rtl = false, european = false, arabic = false;
  for (const char32_t c : label) {
    rtl |= in_script(scripts().rtl, c);
    // Extended Arabic-Indic digits (U+06F0 to U+06F9) count as European here, because Unicode
    // gives them that bidi class.
    european |= (c >= '0' && c <= '9') || (c >= 0x06F0 && c <= 0x06F9);
    arabic |= c >= 0x0660 && c <= 0x0669;
  }
  return !(rtl && european && arabic);
}

bool idn_hostname(std::string_view s, int flags) {
  const auto cps = utf8::decode(s);
  if (!cps || cps->empty()) return false;
  // The IDNA label separators all count as full stops.
  std::vector<std::u32string> labels(1);
  // Splitting works on code points, since three of the four separators lie outside ASCII. The list
  // starts with one empty label, so doubled or trailing separators leave an empty label that fails
  // below.
  for (const char32_t c : *cps) {
    if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  // Starts with one octet for each separator and then adds each label's encoded length: "a.b"
  // gives 1 + 1 + 1 = 3.
  size_t ascii_length = labels.size() - 1;
  bool bidi_domain = false;
  for (const auto& label : labels) {
    std::string text;
    for (const char32_t c : label) utf8::append(text, c);
    bool ascii = true;
    for (const char32_t c : label) {
      ascii &= c < 0x80;
      bidi_domain |= in_script(scripts().rtl, c);
    }
    if (ascii ? !ldh_or_a_label(text) : !u_label(text, flags)) return false;
    if (!rtl_digits_ok(label)) return false;
    if (ascii) {
      ascii_length += text.size();
    } else {
      uint8_t* out = nullptr;
      // u_label reports only success, so the lookup is repeated with the same flags to learn the
      // encoded length for the limit on the whole name.
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &out, IDN2_NO_TR46 | flags);
      ascii_length += out ? std::string_view(reinterpret_cast<char*>(out)).size() : 0;
      if (out) idn2_free(out);
    }
  }
  if (ascii_length > 253) return false;
  // In a domain name with right-to-left labels, every label must begin
  // with a letter (the first bidi rule).
  if (bidi_domain) {
    for (const auto& label : labels) {
      if (starts_with_digit(label)) return false;
    }
  }
  return true;
}

// --- e-mail -------------------------------------------------------------------

bool atext(char32_t c, bool international) {
  // Non-ASCII is decided before the narrowing cast, so the char below holds the code point
  // unchanged.
  if (c >= 0x80) return international;
  const char a = static_cast<char>(c);
  if (is_alpha(a) || is_digit(a)) return true;
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return kSpecials.find(a) != std::string_view::npos;
}

bool local_part(const std::u32string& local, bool international) {
  if (local.empty()) return false;
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return false;
    // Walks only what lies between the quotes, leaving out the first and last characters.
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      const char32_t c = local[i];
      if (c == '\\') {
        ++i;
        // The escaped character may not be the closing quote. In the four characters "a\" the
        // backslash is at index 2, i moves to 3, and 3 + 1 >= 4 refuses the text as unterminated.
        if (i + 1 >= local.size()) return false;
        continue;
      }
      if (c == '"') return false;
      if (c < 0x20 || c == 0x7F) return false;
      if (c >= 0x80 && !international) return false;
    }
    return true;
  }
  // Starting as if a dot had just been read refuses a leading dot with the same test that catches
  // "..". The final return refuses a trailing one.
  bool previous_dot = true;
  for (const char32_t c : local) {
    if (c == '.') {
      if (previous_dot) return false;
      previous_dot = true;
      continue;
    }
    if (!atext(c, international)) return false;
    previous_dot = false;
  }
  return !previous_dot;
}

bool email(std::string_view s, bool international) {
  const auto cps = utf8::decode(s);
  if (!cps) return false;
  // The last '@' is the separator, because a quoted local part may itself contain one, as in
  // "a@b"@example.com.
  const size_t at = cps->rfind(U'@');
  if (at == std::u32string::npos) return false;
  const std::u32string local = cps->substr(0, at);
  if (!local_part(local, international)) return false;
  std::string domain;
  for (size_t i = at + 1; i < cps->size(); ++i) utf8::append(domain, (*cps)[i]);
  // A bracketed domain is an address literal and skips the host name rules; IPv6 needs its "IPv6:"
  // tag, and anything untagged is read as IPv4.
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string_view literal = std::string_view(domain).substr(1, domain.size() - 2);
    if (literal.starts_with("IPv6:")) return ipv6(literal.substr(5));
    return ipv4(literal);
  }
  // Mail software normalises the domain before lookup, so it need not be NFC.
  return international ? idn_hostname(domain, IDN2_NFC_INPUT) : hostname(domain);
}

// --- URIs and IRIs ---------------------------------------------------------------

bool iri_char(char32_t c, bool in_query) {
  // RFC 3987 ucschar, and iprivate in the query.
  if ((c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF)) {
    return true;
  }
  // The mask drops the last two code points of each supplementary plane, which are noncharacters:
  // U+1FFFE gives 0xFFFE and fails.
  if (c >= 0x10000 && c <= 0xEFFFD && (c & 0xFFFF) <= 0xFFFD) return true;
  if (in_query) {
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) ||
           (c >= 0x100000 && c <= 0x10FFFD);
  }
  return false;
}

// Maps an IRI onto the URI it stands for (non-ASCII characters
// percent-encoded), refusing characters that no IRI may hold.
std::optional<std::string> iri_to_uri(std::string_view s) {
  std::string out;
  size_t pos = 0;
  bool in_query = false;
  while (pos < s.size()) {
    const auto cp = utf8::next(s, pos);
    if (!cp) return std::nullopt;
    if (*cp == '?') in_query = true;
    if (*cp == '#') in_query = false;
    // ASCII is copied unchanged, including '%' and characters a URI forbids; uri_like judges those
    // afterwards.
    if (*cp < 0x80) {
      out.push_back(static_cast<char>(*cp));
      continue;
    }
    if (!iri_char(*cp, in_query)) return std::nullopt;
    std::string bytes;
    utf8::append(bytes, *cp);
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each UTF-8 byte becomes one escape, so U+00E9 turns into "%C3%A9". The bytes must be
    // unsigned for the shift to give a valid index into kHex.
    for (const unsigned char b : bytes) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

bool unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Characters of the given class (plus percent-encoded octets) over s.
template <typename Allowed>
bool chars_of(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!pct_encoded(s, i)) return false;
      // Skips the two hex digits; the loop's own increment passes the '%'.
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool pchar(char c) { return unreserved(c) || sub_delim(c) || c == ':' || c == '@'; }

// Takes the text between the brackets: either an IPv6 address or the "v" form, which needs at
// least one hex digit before the dot and one character after it, as in "v1.x".
bool ip_literal(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!is_hex(s[i])) return false;
    }
    for (size_t i = dot + 1; i < s.size(); ++i) {
      if (!unreserved(s[i]) && !sub_delim(s[i]) && s[i] != ':') return false;
    }
    return true;
  }
  return ipv6(s);
}

bool authority(std::string_view s) {
  // Splitting at the last '@' leaves any earlier one in the userinfo, where it is not an allowed
  // character, so "a@b@c" is refused.
  const size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = s.substr(0, at);
    if (!chars_of(userinfo, [](char c) { return unreserved(c) || sub_delim(c) || c == ':'; })) {
      return false;
    }
    s.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || !ip_literal(s.substr(1, close - 1))) return false;
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The first colon ends the host. An unbracketed "::1" therefore gives an empty host and the
    // port ":1", which fails the digit test. An empty host or an empty port is accepted.
    const size_t colon = s.find(':');
    const std::string_view host = s.substr(0, colon);
    if (!chars_of(host, [](char c) { return unreserved(c) || sub_delim(c); })) return false;
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
  }
  for (const char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// RFC 3986 URI (scheme required) or URI-reference.
bool uri_like(std::string_view s, bool absolute) {
  size_t scheme_end = 0;
  // The scheme is tentative until a ':' is found; without one scheme_end stays 0 and the text is
  // parsed again from its start as a relative reference.
  if (!s.empty() && is_alpha(s[0])) {
    size_t i = 1;
    while (i < s.size() &&
           (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    if (i < s.size() && s[i] == ':') scheme_end = i + 1;
  }
  if (absolute && scheme_end == 0) return false;
  std::string_view rest = s.substr(scheme_end);
  // The fragment must be cut off before the query, because '?' may occur inside a fragment. Both
  // must go before the path is examined, since both may contain '/'.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!chars_of(fragment, [](char c) { return pchar(c) || c == '/' || c == '?'; })) return false;
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!chars_of(query, [](char c) { return pchar(c) || c == '/' || c == '?'; })) return false;
    rest = rest.substr(0, question);
  }
  std::string_view path = rest;
  // Only a leading "//" introduces an authority, which runs to the next '/' or to the end. What
  // follows is the path, so it is either empty or starts with '/'.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    if (!authority(rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2))) {
      return false;
    }
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (scheme_end == 0) {
    // A relative path's first segment cannot hold ':' (it would read as a scheme).
    const std::string_view first = path.substr(0, path.find('/'));
    // Reached when the text before the colon is no valid scheme, as in "1a:b". "./a:b" passes,
    // because its first segment is just ".".
    if (first.find(':') != std::string_view::npos) return false;
  }
  return chars_of(path, [](char c) { return pchar(c) || c == '/'; });
}

bool uri(std::string_view s) { return uri_like(s, true); }
bool uri_reference(std::string_view s) { return uri_like(s, false); }

bool iri(std::string_view s) {
  const auto mapped = iri_to_uri(s);
  return mapped && uri(*mapped);
}

bool iri_reference(std::string_view s) {
  const auto mapped = iri_to_uri(s);
  return mapped && uri_reference(*mapped);
}

// --- the rest -----------------------------------------------------------------------

bool uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash positions must hold '-' and all others a hex digit in either case. Version and
    // variant digits are not restricted.
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Scans literals and "{...}" expressions in turn. For "{?q*,lang:2}" the operator '?' is removed,
// then "q*" and "lang:2" are checked as separate variables, reduced to the names "q" and "lang".
bool uri_template(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '{') {
      const size_t close = s.find('}', pos);
      if (close == std::string_view::npos) return false;
      std::string_view expr = s.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      if (expr.empty()) return false;
      static constexpr std::string_view kOperators = "+#./;?&=,!@|";
      if (kOperators.find(expr[0]) != std::string_view::npos) {
        // "=,!@|" are reserved for future extensions.
        if (std::string_view("=,!@|").find(expr[0]) != std::string_view::npos) return false;
        expr.remove_prefix(1);
      }
      size_t start = 0;
      while (true) {
        const size_t end = std::min(expr.find(',', start), expr.size());
        std::string_view spec = expr.substr(start, end - start);
        // Covers "{+}", "{a,,b}" and "{a,}", each of which leaves an empty variable.
        if (spec.empty()) return false;
        // Explode and prefix exclude each other: "a:3*" loses its '*' and skips the prefix branch,
        // so the ':' left in the name is refused below.
        if (spec.back() == '*') {
          spec.remove_suffix(1);
        } else if (const size_t colon = spec.find(':'); colon != std::string_view::npos) {
          const std::string_view length = spec.substr(colon + 1);
          // One to four digits without a leading zero limits the prefix length to 1..9999.
          if (length.empty() || length.size() > 4 || length[0] == '0') return false;
          for (const char d : length) {
            if (!is_digit(d)) return false;
          }
          spec = spec.substr(0, colon);
        }
        // Refusing a final dot here is also what keeps the spec[i + 1] read below inside the name.
        if (spec.empty() || spec.front() == '.' || spec.back() == '.') return false;
        for (size_t i = 0; i < spec.size(); ++i) {
          const char v = spec[i];
          if (v == '%') {
            if (!pct_encoded(spec, i)) return false;
            i += 2;
          } else if (v == '.') {
            if (spec[i + 1] == '.') return false;
          } else if (!is_alpha(v) && !is_digit(v) && v != '_') {
            return false;
          }
        }
        if (end == expr.size()) break;
        start = end + 1;
      }
      continue;
    }
    if (c == '%') {
      if (!pct_encoded(s, pos)) return false;
      pos += 3;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    // A '}' reaching this point closes no expression, so it is refused along with the other
    // characters a literal may not hold.
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '|' || c == '}') {
      return false;
    }
    if (u >= 0x80) {
      size_t next = pos;
      // Non-ASCII literals need only be well-formed UTF-8; the position then moves past the whole
      // sequence.
      if (!utf8::next(s, next)) return false;
      pos = next;
      continue;
    }
    ++pos;
  }
  return true;
}

bool json_pointer(std::string_view s) {
  // The empty pointer is valid and refers to the whole document. relative_json_pointer relies on
  // this to accept a bare number such as "0".
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '~' is an escape character and must be followed by 0 or 1; the length test covers a '~' at
    // the very end.
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool relative_json_pointer(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  // At least one digit is needed, and a leading zero is allowed only for "0" itself: "10/a"
  // passes, "01/a" does not.
  if (pos == 0 || (pos > 1 && s[0] == '0')) return false;
  const std::string_view rest = s.substr(pos);
  return rest == "#" || json_pointer(rest);
}

}  // namespace

// The lookup is exact and case-sensitive; an unknown name gives nullopt, leaving the caller to
// decide what that means. A new format needs a row in kFormats, with the array size raised to
// match, and a case in matches_format.
std::optional<Format> format_by_name(std::string_view name) {
  for (const auto& [known, format] : kFormats) {
    if (known == name) return format;
  }
  return std::nullopt;
}

bool matches_format(Format format, std::string_view text) {
  switch (format) {
    case Format::kDateTime:
      return date_time(text);
    case Format::kDate:
      return full_date(text);
    case Format::kTime:
      return full_time(text);
    case Format::kDuration:
      return re2::RE2::FullMatch(text, duration_re());
    case Format::kEmail:
      return email(text, false);
    case Format::kIdnEmail:
      return email(text, true);
    case Format::kHostname:
      return hostname(text);
    case Format::kIdnHostname:
      return idn_hostname(text, 0);
    case Format::kIpv4:
      return ipv4(text);
    case Format::kIpv6:
      return ipv6(text);
    case Format::kUri:
      return uri(text);
    case Format::kUriReference:
      return uri_reference(text);
    case Format::kIri:
      return iri(text);
    case Format::kIriReference:
      return iri_reference(text);
    case Format::kUuid:
      return uuid(text);
    case Format::kUriTemplate:
      return uri_template(text);
    case Format::kJsonPointer:
      return json_pointer(text);
    case Format::kRelativeJsonPointer:
      return relative_json_pointer(text);
    case Format::kRegex:
      return is_ecma_regex(text);
  }
  // The switch has no default, so a Format value without a case ends up here and matches nothing.
  return false;
}

}  // namespace kiv::tools
