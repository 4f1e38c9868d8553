/*
 * Fetches the credit balance, then the model catalogue, and merges them into one status. Any
 * failure ends the run at once, so a caller gets both halves or an error, never a balance without
 * its models.
 */
#include "mail-ai/managed/status.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <utility>

#include "mail-ai/account/client.h"

namespace kiv::ai::managed {
namespace {

// On overflow the sign of `b` tells the direction: subtracting a negative can only pass the upper
// limit, subtracting a positive only the lower.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

AiError credits_invalid() { return ai_error_new("PROTOCOL_ERROR", kCreditsInvalid); }

}  // namespace

// For example, 100 approved, 30 spent and 20 reserved leave 50; with 90 spent the result is -10
// and 0 is returned.
std::int64_t remaining_micro(const Bucket& bucket) {
  const std::int64_t rest = saturating_sub(
      saturating_sub(bucket.approved_micro, bucket.spent_micro), bucket.reserved_micro);
  return rest > 0 ? rest : 0;
}

ManagedStatus combine_managed_status(Balance balance, Models models) {
  ManagedStatus status;
  status.enabled = balance.enabled;
  status.available_micro = balance.summary.available_micro;
  status.reserved_micro = balance.summary.reserved_micro;
  status.debt_micro = balance.summary.debt_micro;
  status.models = std::move(models.data);
  // A usable bucket with nothing left is still listed, with 0 remaining.
  for (auto& bucket : balance.buckets) {
    if (!bucket.usable) continue;
    const std::int64_t remaining = remaining_micro(bucket);
    status.buckets.push_back({std::move(bucket.expires_at), remaining});
  }
  for (auto& grant : balance.next_grants) {
    status.next_grants.push_back({std::move(grant.at), grant.credits_micro});
  }
  return status;
}

platform::Task<std::expected<ManagedStatus, AiError>> get_managed_status(ManagedClient client) {
  // The guard lives in the coroutine frame until it ends, so a token refresh inside `managed_get`
  // also runs under the lock.
  auto guard = co_await client.account->account_lock.acquire();
  auto credits = co_await managed_get(client, std::string(kCreditsPath));
  if (!credits) co_return std::unexpected(account_error_code("managed", credits.error()));
  auto balance = read_balance_answer(*credits);
  if (!balance) co_return std::unexpected(credits_invalid());
  auto catalogue = co_await managed_get(client, std::string(kModelsPath));
  if (!catalogue) co_return std::unexpected(account_error_code("managed", catalogue.error()));
  auto models = read_models(*catalogue);
  if (!models) co_return std::unexpected(credits_invalid());
  co_return combine_managed_status(std::move(*balance), std::move(*models));
}

}  // namespace kiv::ai::managed
