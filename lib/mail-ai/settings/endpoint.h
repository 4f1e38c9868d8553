// A provider endpoint as the core host reaches it: the origin it pins
// (scheme, lower-case host, port unless it is the scheme's default) and the
// base path under it; and the links of the account service. Both are read
// by the URL Standard (base/web_url), as a browser reads them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"

namespace kiv::ai {

inline constexpr std::string_view kEndpointNotHttp = "端点必须是 http(s) URL";
inline constexpr std::string_view kEndpointNeedsHttps = "端点必须使用 https（http 仅限本机）";

struct Endpoint {
  std::string origin;
  std::string base_path;  // "" or "/…" without a trailing "/"

  bool operator==(const Endpoint&) const = default;
};

// Trailing "/" removed; the scheme must be written "https://" or "http://";
// no user information, query or fragment; plain http only to a loopback
// host (localhost, 127.0.0.0/8, [::1]).
std::expected<Endpoint, AiError> validate_endpoint(std::string_view url);

// A link the service hands out to open in the browser: an absolute https
// URL without user information (or plain http to 127.0.0.1, localhost or
// [::1] when allowed), read as the URL Standard reads it.
bool is_acceptable_link(std::string_view link, bool allow_loopback_http);

}  // namespace kiv::ai
