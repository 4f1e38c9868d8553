// The signed-in user's standing with the managed AI service: the credit
// balance, the usable credit buckets with what remains in each, the next
// grants and the model catalogue, asked one after the other.
#pragma once

#include <cstdint>
#include <expected>

#include "mail-ai/ai_error.h"
#include "mail-ai/managed/records.h"
#include "mail-ai/managed/status_view.h"
#include "mail-ai/managed/transport.h"
#include "platform/async_runtime.h"

namespace kiv::ai::managed {

inline constexpr std::string_view kCreditsPath = "/api/v1/products/managed/credits";
inline constexpr std::string_view kModelsPath =
    "/api/v1/products/managed/v1/models?product_key=mail";
inline constexpr std::string_view kCreditsInvalid = "KIV 积分响应无效";

// approved − spent − reserved, each step saturating at the 64-bit limits,
// never below 0.
std::int64_t remaining_micro(const Bucket& bucket);

// The balance and the catalogue combined; only usable buckets, in order.
ManagedStatus combine_managed_status(Balance balance, Models models);

// Holds the account request lock for its whole run.
platform::Task<std::expected<ManagedStatus, AiError>> get_managed_status(ManagedClient client);

}  // namespace kiv::ai::managed
