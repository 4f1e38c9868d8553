/*
 * Decides the mail center's origin. center_origin reads the environment on each call and falls
 * back to the built-in origin, without an error, when loopback_test_origin rejects the value.
 */
#include "app/center/origin.h"

#include <cstdlib>

#include "app/build_info.h"

namespace kiv::center {

bool loopback_origins_allowed() {
#ifdef KIV_LOOPBACK_MAIL_CENTER
  return true;
#else
  return false;
#endif
}

std::optional<std::string> loopback_test_origin(std::string_view value) {
  if (!loopback_origins_allowed()) return std::nullopt;
  if (value.ends_with('/')) value.remove_suffix(1);
  std::string_view rest;
  for (std::string_view host : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (value.starts_with(host)) rest = value.substr(host.size());
  }
  // At most five digits are summed below, so port stays under 100,000 and cannot overflow.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // A leading zero is refused: "080" fails although it sums to 80.
  if (port == 0 || port > 65535 || rest.front() == '0') return std::nullopt;
  return std::string(value);
}

std::string center_origin() {
  if (const char* raw = std::getenv("KIV_ACCOUNT_BASE_URL")) {
    if (auto loopback = loopback_test_origin(raw)) return std::move(*loopback);
  }
  return std::string(app::mail_center_origin());
}

}  // namespace kiv::center
