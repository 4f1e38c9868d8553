// The request path of every mailbox request to the mail center: the
// allow-list, the authorised HTTP request of an account, and
// `center_send_request`, which sends it, keeps the offline cache current
// and answers a GET from that cache when the mail center cannot be reached.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/center/accounts.h"
#include "app/center/cache.h"
#include "app/center/center_request.h"
#include "app/center/runtime.h"
#include "app/center/transport.h"
#include "app/error.h"
#include "platform/async_runtime.h"

namespace kiv::center {

inline constexpr std::string_view kCenterApiBase = "/api/v1/mail/desktop";

// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or "urn:uuid:" and the hyphenated form; digits in either case.
bool is_center_uuid_text(std::string_view text);

// Methods, paths and query names the mail center is asked for; anything
// else is INVALID_ARGUMENT.
std::expected<void, app::AppError> validate_center_request(const CenterRequest& request);

// Connection, live mailbox check, token, URL with "mailbox" added, body
// (with "mailbox" where the mail center expects it), and a final check
// that the account is unchanged.
platform::Task<std::expected<PreparedCenterRequest, app::AppError>> build_center_http_request(
    app::AppState& state, Account account, CenterRequest request);

// The prepared request sent; the answer with its status.
platform::Task<std::expected<CenterAnswer, app::AppError>> send_center_http_request(
    app::AppState& state, Account account, CenterRequest request);

// The whole request path; a live `Cached`, an offline one for a GET that
// could not reach the mail center, or the error.
platform::Task<std::expected<Cached, app::AppError>> center_send_request(app::AppState& state,
                                                                         Runtime& runtime,
                                                                         std::string account_id,
                                                                         CenterRequest request);

}  // namespace kiv::center
