// The product-activity report: at most one POST a minute to the account
// service while someone is signed in, never waited for, never shown.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mail-ai/account/transport.h"

namespace kiv::ai {

struct AccountState;

inline constexpr std::string_view kActivityPath = "/api/v1/me/product-activity/mail";

// Decides at once; a due report runs as a task of its own.
void report_product_activity(const std::shared_ptr<AccountState>& state, std::string_view channel,
                             std::string_view platform, std::string_view version);

platform::Task<void> run_activity_report(std::shared_ptr<AccountState> state, std::string token,
                                         std::string url, std::string channel, std::string platform,
                                         std::string version);

// One POST with the bearer header, abandoned (as a success) after `limit`.
platform::Task<std::expected<void, TransportError>> post_activity(
    std::shared_ptr<const AiHttpTransport> transport, std::string token, std::string url,
    json::Value body, std::chrono::milliseconds limit);

}  // namespace kiv::ai
