// The mail center's origin: the HTTPS origin built into the program. Builds
// made for tests (KIV_LOOPBACK_MAIL_CENTER) also accept a loopback HTTP
// origin from KIV_ACCOUNT_BASE_URL, so that tests reach a fake on
// 127.0.0.1; release builds never do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::center {

// The origin in force: the built-in one, or in test builds the loopback
// origin that KIV_ACCOUNT_BASE_URL names.
std::string center_origin();

// "http://127.0.0.1:<port>" (or "[::1]"), a "/" at the end dropped; none for
// any other text, and always none in release builds.
std::optional<std::string> loopback_test_origin(std::string_view value);

// Whether this build accepts a loopback origin at all.
bool loopback_origins_allowed();

}  // namespace kiv::center
