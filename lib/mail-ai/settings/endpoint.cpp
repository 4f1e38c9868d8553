#include "mail-ai/settings/endpoint.h"

#include "base/web_url.h"

namespace kiv::ai {
namespace {

AiError endpoint_error(std::string_view message) {
  return ai_error_new("INVALID_ARGUMENT", message);
}

// A typed endpoint never holds white space or controls; the URL Standard
// would drop some of them silently and read another host than shown.
bool has_blank_or_control(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool is_loopback(const url::WebUrl& parsed) {
  switch (parsed.host_kind) {
    case url::HostKind::Domain:
      return parsed.host == "localhost";
    case url::HostKind::Ipv4:
      return parsed.host.starts_with("127.");
    case url::HostKind::Ipv6:
      return parsed.host == "[::1]";
    case url::HostKind::None:
      break;
  }
  return false;
}

}  // namespace

std::expected<Endpoint, AiError> validate_endpoint(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://"))
    return std::unexpected(endpoint_error(kEndpointNotHttp));
  // The URL Standard's reading, as a browser and the core host's own
  // parser see it: "http://127.0.0.1.evil.example" names a domain, not
  // the loopback address its first labels spell.
  auto parsed = has_blank_or_control(url) ? std::nullopt : url::parse(url);
  if (!parsed || parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->query || parsed->fragment) {
    return std::unexpected(endpoint_error(kEndpointNotHttp));
  }
  if (!https && !is_loopback(*parsed)) {
    return std::unexpected(endpoint_error(kEndpointNeedsHttps));
  }
  Endpoint endpoint;
  endpoint.origin = parsed->scheme + "://" + parsed->host;
  if (parsed->port) endpoint.origin += ":" + std::to_string(*parsed->port);
  endpoint.base_path = parsed->path == "/" ? std::string() : parsed->path;
  return endpoint;
}

bool is_acceptable_link(std::string_view link, bool allow_loopback_http) {
  if (has_blank_or_control(link)) return false;
  auto parsed = url::parse(link);
  if (!parsed || parsed->host.empty()) return false;
  if (!parsed->username.empty() || !parsed->password.empty()) return false;
  if (parsed->scheme == "https") return true;
  if (parsed->scheme != "http" || !allow_loopback_http) return false;
  return (parsed->host_kind == url::HostKind::Ipv4 && parsed->host == "127.0.0.1") ||
         (parsed->host_kind == url::HostKind::Domain && parsed->host == "localhost") ||
         parsed->host == "[::1]";
}

}  // namespace kiv::ai
