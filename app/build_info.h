// Facts fixed when the program is built.
#pragma once

#include <string_view>

namespace kiv::app {

inline constexpr std::string_view kAppName = "KIV Mail";
inline constexpr std::string_view kAppVersion = "0.3.0";
inline constexpr std::string_view kAppChannel = "stable";

// The seven-character source revision of the build.
std::string_view build_commit();
std::string_view build_copyright();
std::string_view build_website();
// The mail center's origin as built in (scheme and host only).
std::string_view mail_center_origin();
// The account service's built-in origin.
std::string_view api_origin();

// The "--build-info" line, line feed included, as one fixed text.
std::string_view build_info_line();

}  // namespace kiv::app
