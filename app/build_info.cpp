/*
 * Hands out the values the build passes in as macros and joins some of them into the build-info
 * line.
 */
#include "app/build_info.h"

#ifndef KIV_BUILD_ID
#error "the build passes KIV_BUILD_ID, KIV_MAIL_CENTER_ORIGIN, KIV_API_ORIGIN and KIV_COMMIT"
#endif

namespace kiv::app {

std::string_view build_commit() { return KIV_COMMIT; }
std::string_view build_copyright() { return KIV_COPYRIGHT; }
std::string_view build_website() { return KIV_WEBSITE; }
std::string_view mail_center_origin() { return KIV_MAIL_CENTER_ORIGIN; }
std::string_view api_origin() { return KIV_API_ORIGIN; }

// Adjacent literals join at compile time, so each macro used must be a string literal, and its
// text enters the JSON unescaped. Version, channel and app name are spelled out again here and
// must change together with the constants in the header.
std::string_view build_info_line() {
  // Written out whole: its bytes do not depend on any JSON writer.
  return "{\"format\": \"kiv-mail-build-info/v1\", \"app_key\": \"kiv-mail\", "
         "\"version\": \"0.3.0\", \"channel\": \"stable\", \"build_id\": \"" KIV_BUILD_ID
         "\", \"platform\": \"linux-amd64\", \"mail_center_origin\": \"" KIV_MAIL_CENTER_ORIGIN
         "\", \"app_name\": \"KIV Mail\", \"bundle_id\": \"com.zembrik.mail\", "
         "\"url_scheme\": \"kivmail\", \"binary_name\": \"kiv-mail\", \"auth_client\": "
         "\"kiv-mail\", \"environment\": \"production\", \"api_origin\": \"" KIV_API_ORIGIN
         "\"}\n";
}

}  // namespace kiv::app
