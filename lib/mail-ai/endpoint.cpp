/*
 * Checks a provider URL entered as text and splits it into an origin and a base path. Plain http
 * is accepted only for a loopback host; user info, a query or a fragment is refused.
 */
#include "mail-ai/endpoint.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace kiv::ai {
namespace {

AiError endpoint_error(std::string_view message) {
  return ai_error_new("INVALID_ARGUMENT", message);
}

bool is_loopback(const boost::urls::url_view& url, std::string_view host) {
  if (host == "localhost") return true;
  // The host type is tested first, so a name that merely begins with "127." does not count as
  // loopback.
  if (url.host_type() == boost::urls::host_type::ipv4) return host.starts_with("127.");
  return url.host_type() == boost::urls::host_type::ipv6 && url.host_ipv6_address().is_loopback();
}

}  // namespace

std::expected<Endpoint, AiError> validate_endpoint(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://"))
    return std::unexpected(endpoint_error(kEndpointNotHttp));
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment()) {
    return std::unexpected(endpoint_error(kEndpointNotHttp));
  }
  const std::string host = text::ascii_lower(parsed->encoded_host());
  if (!https && !is_loopback(*parsed, host)) {
    return std::unexpected(endpoint_error(kEndpointNeedsHttps));
  }
  Endpoint endpoint;
  endpoint.origin = std::string(https ? "https://" : "http://") + host;
  const std::string_view port = parsed->port();
  // Port 443 is dropped for https but kept for http, so equal endpoints get equal origins.
  if (!port.empty() && port != (https ? "443" : "80")) {
    endpoint.origin += ":";
    endpoint.origin += port;
  }
  endpoint.base_path = std::string(parsed->encoded_path());
  return endpoint;
}

}  // namespace kiv::ai
