/*
 * Turns the user's proxy text into a normalised NetworkProxy and holds the one in force for the
 * process. parse_proxy_url stores nothing; installing its result takes a separate call to
 * set_network_proxy. current_network_proxy copies the value and its generation together, so a
 * holder can later compare that number with network_proxy_generation to learn whether the proxy
 * has changed. One shared mutex guards both fields: readers share it, the setter holds it alone.
 */
#include "mail-core/network_proxy.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/text.h"
#include "base/web_url.h"

namespace kiv::mail {

namespace {

std::unexpected<MailError> refused() {
  return std::unexpected(MailError::invalid_argument(std::string(kProxyUrlRefused)));
}

// The first proxy installed takes the generation from 0 to 1, so a snapshot that carries a proxy
// has at least 1.
struct ProxyState {
  std::shared_mutex mutex;
  std::optional<NetworkProxy> value;
  uint64_t generation = 0;
};

ProxyState& state() {
  // Built on first use, which C++ makes thread-safe.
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
  // Only one slash is forgiven; a second one is caught below as a path.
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
  // An IPv6 literal has colons of its own, so its port is looked for only after the closing
  // bracket.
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
  auto host = url::parse_host(host_part);
  if (!host) return refused();

  std::optional<uint16_t> port;
  // A colon with nothing after it counts as no port.
  if (has_port && !port_part.empty()) {
    uint32_t value = 0;
    for (char c : port_part) {
      if (c < '0' || c > '9') return refused();
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps the value far below the 32-bit limit however long the text
      // is; "08080" still gives 8080.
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
