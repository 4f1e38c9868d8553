/*
 * Turns the text of an absolute URL into a WebUrl and writes one back. parse cleans the text,
 * splits off the scheme and, for a special scheme, cuts out the authority first, then fragment,
 * query and path, percent-encoding each with a set of its own. The host goes through parse_host,
 * which gives a bracketed IPv6 literal, a dotted IPv4 address or an ASCII domain. Other schemes
 * keep their remainder as an opaque path. A step that fails ends the parse with nullopt, and href
 * joins the stored parts without encoding them again.
 */
#include "base/web_url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace kiv::url {
namespace {

std::optional<std::string> parse_ipv6(std::string_view inside) {
  // inet_pton wants a NUL-terminated string, which a string_view does not promise.
  std::string copy(inside);
  in6_addr address;
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
  std::array<uint16_t, 8> pieces;
  for (int i = 0; i < 8; ++i) {
    // The address bytes are in network order, high byte first: 0x20, 0x01 become 0x2001.
    pieces[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  }
  return serialize_ipv6(pieces);
}

// One IPv4 part as WHATWG reads it: decimal, 0x hex or 0-prefixed octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // An empty part is a failure, which is what refuses "1..2".
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" passes: nothing is left after the prefix, the loop does not run and the value is
  // 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // "010" is read as 8, while "08" fails because the digit 8 is outside the radix.
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = text::hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Stopping here keeps long digit runs from overflowing. The value returned is 2^32, which is
    // not below even the widest limit in parse_ipv4, so the address is refused there.
    if (value > 0xFFFFFFFFull) return uint64_t{0x100000000ull};  // too large, keep it so
  }
  return value;
}

// Decides whether a host has to be an IPv4 address, looking only at its last label and ignoring
// one trailing dot. A label of decimal digits counts even when it is no valid number: "a.09" is
// true here and then fails in parse_ipv4.
bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (last.ends_with('.')) last.remove_suffix(1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return true;
  return ipv4_number(last).has_value() && (last.starts_with("0x") || last.starts_with("0X"));
}

// WHATWG IPv4 parser; nullopt means failure (the URL does not parse).
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed: "1.2.3.4." splits into five parts and the empty last one goes
  // before the count is checked.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each part before the last stands for exactly one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that remain. "1.2.3" has three numbers, so its limit is 1 <<
  // 16, and the 3 covers the two low bytes: the result is 1.2.0.3.
  uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// Applied after percent-decoding, so a "%" found here came out of the decoding or was left by it:
// "%2541" decodes to "%41" and is refused.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// Bytes above 0x7E are included, so UTF-8 text is encoded byte by byte. The sets below all build
// on this one.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_special_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// "%" is in none of the sets used here, so escapes already in the input stay as written and "%20"
// does not turn into "%2520".
template <class Set>
std::string encode(std::string_view s, Set in_set) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: "\" is "/", dot segments resolved.
std::string special_path(std::string_view input) {
  std::vector<std::string> segments;
  // The leading separator goes first; otherwise it would produce an empty first segment and a
  // doubled slash.
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
  while (true) {
    const auto end = input.find_first_of("/\\");
    const std::string_view segment = input.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (is_double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment so the path keeps its final slash:
      // "/a/b/.." gives the segments "a" and "", written "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // Starting at length 1 leaves a single zero piece uncompressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its own colon, so one more completes "::"; at
      // the start both are needed. For 2001:db8:0:0:0:0:0:1 this writes "2001:", "db8:", ":" and,
      // after skipping the five zeros, "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// The host of a special URL: percent-decoded, mapped to ASCII (IDNA),
// checked for forbidden code points, then read as IPv4 when it ends in a
// number.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + *v6 + "]";
  }
  const std::string decoded = text::percent_decode(input);
  // Percent-decoding can yield arbitrary bytes, and the IDNA step expects UTF-8.
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  std::string ascii;
  if (text::is_ascii(decoded)) {
    // ASCII hosts are only lowercased; libidn2 is called just for hosts with other characters.
    ascii = text::ascii_lower(decoded);
  } else {
    char* mapped = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::nullopt;
    // libidn2 allocates the result, so it is copied into a string before being freed.
    ascii = text::ascii_lower(mapped);
    idn2_free(mapped);
  }
  if (ascii.empty()) return std::nullopt;
  // The check has to follow decoding and mapping, since both can produce such bytes: "a%2Fb"
  // becomes "a/b" and is refused.
  for (unsigned char c : ascii) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> WebUrl::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::optional<WebUrl> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // This view points into the local text, so what goes into the result has to be copied into
  // strings.
  std::string_view in = text;

  WebUrl url;
  const auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = in.substr(0, colon);
  // The cast matters because isalpha is undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  url.scheme = text::ascii_lower(scheme);
  in.remove_prefix(colon + 1);
  url.special = is_special(url.scheme);
  // A "?" or "#" stays inside the opaque path, and host_kind stays None.
  if (!url.special) {
    url.path = std::string(in);
    return url;
  }

  while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
  const auto authority_end = in.find_first_of("/\\?#");
  std::string_view authority = in.substr(0, authority_end);
  in = authority_end == std::string_view::npos ? std::string_view() : in.substr(authority_end);

  // The last "@" ends the userinfo; earlier ones are encoded, so "a@b@host" has the username
  // "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto sep = userinfo.find(':');
    url.username = encode(userinfo.substr(0, sep), in_userinfo_set);
    if (sep != std::string_view::npos) {
      url.password = encode(userinfo.substr(sep + 1), in_userinfo_set);
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  // A colon only starts a port when it follows the closing bracket. In "[::1]" the last colon lies
  // before "]" and belongs to the address; in "[::1]:8080" it lies after.
  const auto close = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    host = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = *parsed_host;
  // parse_host has refused numeric endings that are not IPv4, so ends_in_number is enough to tell
  // the kind here.
  if (url.host.starts_with('[')) {
    url.host_kind = HostKind::Ipv6;
  } else if (ends_in_number(url.host)) {
    url.host_kind = HostKind::Ipv4;
  } else {
    url.host_kind = HostKind::Domain;
  }
  // "host:" with nothing after the colon counts as having no port.
  if (port_text && !port_text->empty()) {
    uint32_t value = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps value from overflowing, while leading zeros still pass:
      // "0080" is 80.
      if (value > 65535) return std::nullopt;
    }
    // Port 443 is dropped for https but kept for http.
    if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
  }

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  const auto hash = in.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(in.substr(hash + 1), in_fragment_set);
    in = in.substr(0, hash);
  }
  const auto question = in.find('?');
  if (question != std::string_view::npos) {
    // A bare "?" stores an empty string rather than nullopt, so href writes the "?" back.
    url.query = encode(in.substr(question + 1), in_special_query_set);
    in = in.substr(0, question);
  }
  url.path = special_path(in);
  return url;
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (!special) return out + path;
  out += "//";
  // A password without a username still needs the separator and is written as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kiv::url
