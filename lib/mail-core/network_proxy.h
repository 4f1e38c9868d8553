// The one HTTP CONNECT proxy the user may name for mail traffic: checking
// and parsing its URL, and the process-wide value with a generation that
// changes with every real change, so sessions opened through an older proxy
// can be recognised.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/mail_error.h"
#include "platform/tcp_stream.h"

namespace kiv::mail {

struct NetworkProxy {
  std::string url;   // serialised as a WHATWG URL: "http://host[:port]/"
  std::string host;  // without IPv6 brackets
  uint16_t port = 80;

  platform::ProxyEndpoint endpoint() const { return {host, port}; }
  friend bool operator==(const NetworkProxy&, const NetworkProxy&) = default;
};

struct ProxySnapshot {
  std::optional<NetworkProxy> proxy;
  uint64_t generation = 0;
};

inline constexpr std::string_view kProxyUrlRefused =
    "Enter an HTTP CONNECT proxy URL without credentials";

// nullopt for an empty (or all white space) text; an "http://host[:port][/]"
// URL without credentials, path, query or fragment gives the proxy; every
// other text the invalid-argument error kProxyUrlRefused.
std::expected<std::optional<NetworkProxy>, MailError> parse_proxy_url(std::string_view text);

// Installs the process-wide value; the generation rises only when it differs.
void set_network_proxy(std::optional<NetworkProxy> value);
uint64_t network_proxy_generation();
// No proxy and generation 0 when `use_proxy` is false; the stored proxy and
// the generation read under one lock hold otherwise, or mail proxy not
// configured when none is set.
std::expected<ProxySnapshot, MailError> current_network_proxy(bool use_proxy);

}  // namespace kiv::mail
