// The journal listing of the current principal.
#include <algorithm>
#include <map>

#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMailboxPrefix = "mailbox:";

// An absent optional becomes a default-constructed json::Value, so its key is still written and
// readers see the same set of keys for each fact.
template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

json::Value execution_fact_json(const FactRecord& fact) {
  // Sorted by key through the map; absent optional values stay as null.
  std::map<std::string, json::Value> members{
      {"request_ref", fact.request_ref},
      {"kind", fact.kind},
      {"authorization", fact.authorization},
      {"state", std::string(fact_state_name(fact.state))},
      {"principal", fact.principal},
      {"environment", fact.environment},
      {"resource", fact.resource},
      {"epoch", fact.epoch},
      {"operation", fact.operation},
      {"session_id", fact.session_id},
      {"request_hash", fact.request_hash},
      {"idempotency_uuid", fact.idempotency_uuid},
      {"server_request_id", or_null(fact.server_request_id)},
      {"effect_id", or_null(fact.effect_id)},
      {"http_status", or_null(fact.http_status)},
      {"attempt", fact.attempt},
      {"prompt_tokens", or_null(fact.prompt_tokens)},
      {"completion_tokens", or_null(fact.completion_tokens)},
      {"audit", or_null(fact.audit)},
      {"reconciliation", or_null(fact.reconciliation)},
  };
  // Copying in map order writes "attempt" before "audit" before "authorization", whatever order
  // the initializer above uses, so a new field can be added there at any position.
  json::Value out = json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// Access is settled before the journal is read: the allowed mailboxes first, then the principal,
// then the query. Each failing stage returns its own error and no partial list.
std::expected<json::Value, AiError> list_execution_facts(ExecutionRuntime& runtime,
                                                         std::string_view account_id) {
  const AiHostInstallation* host = runtime.host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  // A host without a mailbox source is turned into a failed listing, so it ends in the INTERNAL
  // error below instead of returning facts unfiltered.
  auto allowed = host->account_source ? host->account_source->list_ai_mailboxes()
                                      : std::expected<std::vector<std::string>, std::string>(
                                            std::unexpected(std::string("no mailbox source")));
  if (!allowed) return std::unexpected(ai_error_new("INTERNAL", "mailbox authority"));
  // A named mailbox outside the allowed list is an error, not an empty array. An empty id skips
  // this test and leaves the filtering to the loop.
  if (!account_id.empty() &&
      std::find(allowed->begin(), allowed->end(), account_id) == allowed->end()) {
    return std::unexpected(ai_error_new("AI_SCOPE_DENIED", "Mailbox not authorized"));
  }
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  // Account "a1" gives the filter "mailbox:a1"; an empty account id gives an empty filter.
  const std::string filter =
      account_id.empty() ? std::string() : std::string(kMailboxPrefix) + std::string(account_id);
  host = runtime.host();
  if (!host || !host->journal) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  auto facts = host->journal->list_facts(*principal, filter);
  if (!facts) return std::unexpected(ai_error_new("AI_FACTS", "Cannot query execution journal"));
  json::Value out = json::Value::array();
  for (const auto& fact : *facts) {
    // With only "a1" allowed, a fact for "mailbox:a1" is kept, one for "mailbox:b2" is dropped
    // silently, and a resource without the prefix passes untouched.
    if (fact.resource.starts_with(kMailboxPrefix)) {
      const std::string_view mailbox =
          std::string_view(fact.resource).substr(kMailboxPrefix.size());
      if (std::find(allowed->begin(), allowed->end(), mailbox) == allowed->end()) continue;
    }
    out.push_back(execution_fact_json(fact));
  }
  return out;
}

}  // namespace kiv::ai
