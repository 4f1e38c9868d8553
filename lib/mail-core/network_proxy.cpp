#include "mail-core/network_proxy.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/text.h"

namespace kiv::mail {

namespace {

std::unexpected<MailError> refused() {
  return std::unexpected(MailError::invalid_argument(std::string(kProxyUrlRefused)));
}

// The WHATWG IPv6 serialisation: lower-case hex pieces, the first longest
// run of two or more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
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
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string copy(inside);
  in6_addr address;
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
  std::array<uint16_t, 8> pieces;
  for (int i = 0; i < 8; ++i) {
    pieces[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  }
  return serialize_ipv6(pieces);
}

// One IPv4 part as WHATWG reads it: decimal, 0x hex or 0-prefixed octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = text::hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) return uint64_t{0x100000000ull};  // too large, keep it so
  }
  return value;
}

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
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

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
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  std::string ascii;
  bool plain = std::all_of(decoded.begin(), decoded.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    ascii = text::ascii_lower(decoded);
  } else {
    char* mapped = nullptr;
    int rc = idn2_to_ascii_8z(decoded.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::nullopt;
    ascii = text::ascii_lower(mapped);
    idn2_free(mapped);
  }
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

struct ProxyState {
  std::shared_mutex mutex;
  std::optional<NetworkProxy> value;
  uint64_t generation = 0;
};

ProxyState& state() {
  static ProxyState instance;
  return instance;
}

}  // namespace

std::expected<std::optional<NetworkProxy>, MailError> parse_proxy_url(std::string_view input) {
  std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return std::optional<NetworkProxy>();
  constexpr std::string_view kPrefix = "http://";
  if (!trimmed.starts_with(kPrefix)) return refused();
  std::string_view authority = trimmed.substr(kPrefix.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/@\\") != std::string_view::npos) {
    return refused();
  }
  for (unsigned char c : authority) {
    if (c < 0x21 || c == 0x7F) return refused();
  }
  // A query or a fragment, even an empty one.
  if (authority.find_first_of("?#") != std::string_view::npos) return refused();

  std::string_view host_part = authority;
  std::string_view port_part;
  bool has_port = false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused();
    host_part = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refused();
      has_port = true;
      port_part = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
    has_port = true;
  }
  auto host = parse_host(host_part);
  if (!host) return refused();

  std::optional<uint16_t> port;
  if (has_port && !port_part.empty()) {
    uint32_t value = 0;
    for (char c : port_part) {
      if (c < '0' || c > '9') return refused();
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return refused();
    }
    if (value == 0) return refused();
    if (value != 80) port = static_cast<uint16_t>(value);
  }

  NetworkProxy proxy;
  proxy.url = port ? fmt::format("http://{}:{}/", *host, *port) : fmt::format("http://{}/", *host);
  std::string_view bare = *host;
  if (bare.starts_with('[')) bare = bare.substr(1, bare.size() - 2);
  proxy.host = std::string(bare);
  proxy.port = port.value_or(80);
  return std::optional<NetworkProxy>(std::move(proxy));
}

void set_network_proxy(std::optional<NetworkProxy> value) {
  ProxyState& s = state();
  std::unique_lock lock(s.mutex);
  if (s.value == value) return;
  s.value = std::move(value);
  ++s.generation;
}

uint64_t network_proxy_generation() {
  ProxyState& s = state();
  std::shared_lock lock(s.mutex);
  return s.generation;
}

std::expected<ProxySnapshot, MailError> current_network_proxy(bool use_proxy) {
  ProxyState& s = state();
  std::shared_lock lock(s.mutex);
  if (!use_proxy) return ProxySnapshot{};
  if (!s.value) return std::unexpected(MailError::mail_proxy_not_configured());
  return ProxySnapshot{s.value, s.generation};
}

}  // namespace kiv::mail
