/*
 * Asks the managed service for the outcome of one earlier model request and stores the reply with
 * that request's fact. The coroutine reads the fact listing, picks the owned fact, opens an
 * execution context on its resource, sends one query, checks the context again and only then reads
 * and saves the answer. Small free functions do the choosing, URL building and answer checking
 * without touching the runtime. Each failed step ends the run with its own error, and nothing is
 * written before the answer has passed its checks.
 */
#include "mail-ai/send/reconciliation/reconcile.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/json.h"
#include "base/uuid.h"
#include "mail-ai/account/account_state.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/settings/endpoint.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMailboxPrefix = "mailbox:";
constexpr std::string_view kLocalReceiptInstead = "请核对本地副作用回执或邮箱，勿重发";
constexpr std::string_view kSignInAgain = "请登录原账号查询";

std::unexpected<AiError> refusal(std::string_view code, std::string_view message) {
  return std::unexpected(ai_error_new(code, message));
}

std::unexpected<AiError> still_pending() {
  return refusal(kReconcilePendingCode, kReconcilePendingMessage);
}

// Lets a missing member be stored as an empty value instead of being left out, so the
// reconciliation object has the same five keys whatever the service omits.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* found = json::find_member(object, key);
  return found ? *found : json::Value();
}

}  // namespace

std::expected<FactRecord, AiError> find_owned_request(const json::Value& listing,
                                                      std::string_view reference) {
  if (!listing.is_array()) return refusal("INTERNAL", "Invalid local journal");
  std::vector<FactRecord> facts;
  facts.reserve(listing.size());
  // The whole listing is read before the search, so one unreadable record refuses the query even
  // when the wanted fact stands ahead of it.
  for (const auto& element : listing) {
    auto fact = read_fact_record(element);
    if (!fact) return refusal("INTERNAL", "Invalid local journal");
    facts.push_back(std::move(*fact));
  }
  for (FactRecord& fact : facts) {
    if (fact.request_ref != reference) continue;
    // The first fact with this reference settles the search: if it is not a managed model request
    // with a UUID, later facts under the same reference are not tried.
    if (fact.authorization != "managed" || fact.kind != "model" || fact.idempotency_uuid.empty()) {
      return refusal("INVALID_ARGUMENT", kLocalReceiptInstead);
    }
    return std::move(fact);
  }
  return refusal("AI_SCOPE_DENIED", "Unknown owned request");
}

std::vector<std::string> reconcile_mailbox_binding(std::string_view resource) {
  // "mailbox:42" gives one id, "42"; a resource without the prefix gives an empty list, not a list
  // holding an empty id.
  if (!resource.starts_with(kMailboxPrefix)) return {};
  return {std::string(resource.substr(kMailboxPrefix.size()))};
}

// Origin "o//" with UUID "u" gives "o", the fixed path, then "u?product_key=mail". The UUID goes
// in unescaped, so pass formatted text.
std::string managed_request_url(std::string_view origin, std::string_view request_uuid) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  std::string url(origin);
  url += kManagedRequestsPath;
  url += request_uuid;
  url += "?product_key=mail";
  return url;
}

std::expected<json::Value, AiError> read_reconciliation_answer(std::string_view body,
                                                               std::string_view request_uuid) {
  auto answer = json::parse_strict(body);
  if (!answer) return refusal("INTERNAL", "Invalid reconciliation response");
  // The test for "data" must come before the dereference below, which has no check of its own.
  if (!answer->is_object() || answer->empty() || !json::find_member(*answer, "data")) {
    return refusal("INTERNAL", "Missing reconciliation result");
  }
  const json::Value& data = *json::find_member(*answer, "data");
  const std::string* id = json::find_string(data, "id");
  const std::string* product = json::find_string(data, "product_key");
  // The comparison is byte for byte, so a reply that spells the right UUID in upper case is
  // refused too. Both strings must be present before either is read.
  if (!id || *id != request_uuid || !product || *product != "mail") {
    return refusal("AI_SCOPE_DENIED", "Server result scope mismatch");
  }
  // In ascending key order, as the fact stores it.
  json::Value reconciliation = json::Value::object();
  reconciliation["actual_micro"] = member_or_null(data, "actual_micro");
  reconciliation["id"] = *id;
  reconciliation["product_key"] = "mail";
  reconciliation["state"] = member_or_null(data, "state");
  reconciliation["usage"] = member_or_null(data, "usage");
  return reconciliation;
}

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended on
// the network call.
platform::Task<std::expected<json::Value, AiError>> reconcile_ai_execution(
    std::shared_ptr<ExecutionRuntime> runtime, std::string reference) {
  auto listing = list_execution_facts(*runtime, "");
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  auto fact = find_owned_request(*listing, reference);
  if (!fact) co_return std::unexpected(std::move(fact.error()));

  // Made before the query so that the scope can be checked against it again once the reply is in.
  auto context =
      create_execution_context(runtime, fact->resource, reconcile_mailbox_binding(fact->resource));
  if (!context) co_return std::unexpected(std::move(context.error()));

  // The session lock is held only for the copy.
  std::shared_ptr<AccountState> account = runtime->sessions;
  std::optional<StoredSession> session = account ? account->session_copy() : std::nullopt;
  if (!session) co_return refusal("NEEDS_REAUTH", kSignInAgain);

  const std::optional<uuid::Bytes> stored_uuid = uuid::parse(fact->idempotency_uuid);
  if (!stored_uuid) co_return refusal("INTERNAL", "invalid stored request ID");
  // Parsing and formatting again gives the stored UUID a single spelling, used both in the URL and
  // in the check of the returned id.
  const std::string request_uuid = uuid::format(*stored_uuid);

  // Only the account service's own origin gets the token: https, or loopback
  // http where the setup allowed a test origin.
  std::string url = managed_request_url(account->client.origin, request_uuid);
  if (!account->single_attempt || !is_acceptable_link(url, account->allow_loopback_http)) {
    co_return still_pending();
  }
  HeaderList headers = {{"Authorization", "Bearer " + session->access_token},
                        {"X-KIV-Product", "mail"}};
  // Drops the session copy before the coroutine suspends, so that it does not stay in the frame
  // for the length of the request.
  session.reset();
  // One attempt; a 401 is not refreshed here, it is a pending answer too.
  auto body = co_await account->single_attempt->get_request(std::move(url), std::move(headers));
  if (!body) co_return still_pending();

  // The scope may have changed while the coroutine was suspended; a revoked one discards the reply
  // before it is parsed or saved.
  if (auto still = revalidate_execution(**context); !still) {
    co_return refusal("AI_CANCELLED", "Query scope revoked");
  }
  auto reconciliation = read_reconciliation_answer(*body, request_uuid);
  if (!reconciliation) co_return std::unexpected(std::move(reconciliation.error()));

  const AiHostInstallation* host = runtime->host();
  if (!host || !host->journal) co_return refusal("AI_HOST", kHostNotConfigured);
  // Only `reconciliation` is written: an outcome booked since the listing
  // was read keeps its state.
  if (auto saved = host->journal->record_reconciliation(*fact, *reconciliation); !saved) {
    co_return refusal("AI_FACTS", "Cannot save reconciliation result");
  }
  co_return std::move(*reconciliation);
}

}  // namespace kiv::ai
