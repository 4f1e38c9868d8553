// The execution journal as the core host sees it: the records of every
// model request and tool call, written before the call happens and
// completed after it. The private journal database implements it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"

namespace kiv::ai {

// In stored order.
enum class FactState {
  dispatched,
  response_received,
  completed,
  rejected,
  cancelled,
  pending_unknown,
  failed,
  succeeded,
  queued,
};

std::string_view fact_state_name(FactState state);

struct FactRecord {
  std::string request_ref;
  std::string kind;  // "tool" or "model"
  std::string authorization;
  std::string principal;
  std::string environment;
  std::string resource;
  std::uint64_t epoch = 0;
  std::string operation;
  std::string session_id;
  std::string request_hash;
  std::string idempotency_uuid;
  std::optional<std::string> server_request_id;
  std::optional<std::string> effect_id;
  std::optional<std::uint16_t> http_status;
  std::uint64_t attempt = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<json::Value> audit;
  std::optional<json::Value> reconciliation;
  FactState state = FactState::dispatched;
};

// The fields fixed once a request is dispatched: principal, epoch,
// resource, environment, kind, operation, session id, request hash and
// reference.
bool same_dispatch_identity(const FactRecord& a, const FactRecord& b);

inline constexpr std::string_view kReconciledFactMissing = "reconciled request not in the journal";
inline constexpr std::string_view kReconciledFactChanged = "reconciled request changed";

// Writes serialize on the journal's own lock. The host only tells success
// from failure; the texts never reach the user.
class ExecutionJournal {
 public:
  virtual ~ExecutionJournal() = default;
  // Stores the record durably before its side effect happens.
  virtual std::expected<void, std::string> begin_dispatch(FactRecord record) = 0;
  // Replaces the state and outcome of a record dispatched before.
  virtual std::expected<void, std::string> record_outcome(FactRecord record) = 0;
  // `record_outcome` without waiting for the disk: the record is durable
  // with the journal's next durable write (every dispatch is one) or the
  // next `settle`; a crash before that leaves the record as it was, never
  // a torn one. This base writes durably.
  virtual std::expected<void, std::string> record_outcome_unsynced(FactRecord record) {
    return record_outcome(std::move(record));
  }
  // Makes every write before it durable.
  virtual std::expected<void, std::string> settle() { return {}; }
  // The principal's records in insertion order, restricted to the resource
  // unless it is empty.
  virtual std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) = 0;
  // The one record under the key, or none (also when it cannot be read).
  virtual std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                              std::string_view request_ref) = 0;
  // The first of the principal's records under the resource and reference,
  // none when there is none, or the failure to read: a journal with a key
  // answers it without reading the resource's whole history.
  virtual std::expected<std::optional<FactRecord>, std::string> find_fact(
      std::string_view principal, std::string_view resource, std::string_view request_ref) {
    auto facts = list_facts(principal, resource);
    if (!facts) return std::unexpected(std::move(facts.error()));
    for (FactRecord& fact : *facts) {
      if (fact.request_ref == request_ref) return std::optional<FactRecord>(std::move(fact));
    }
    return std::optional<FactRecord>();
  }
  // The principal's records under any of `references`, whatever their
  // resource, in insertion order, or the failure to read: a journal with a
  // key on the references answers without reading the rest. Fails as
  // `list_facts` would also when `references` is empty.
  virtual std::expected<std::vector<FactRecord>, std::string> find_facts_by_reference(
      std::string_view principal, const std::vector<std::string>& references) {
    auto facts = list_facts(principal, "");
    if (!facts) return std::unexpected(std::move(facts.error()));
    std::erase_if(*facts, [&](const FactRecord& fact) {
      return std::find(references.begin(), references.end(), fact.request_ref) == references.end();
    });
    return facts;
  }
  // Puts `reconciliation` into the stored record under `listed`'s key and
  // changes nothing else, so an outcome booked since the record was read
  // stays. Refused when the key holds no record, or one whose identity or
  // idempotency id is no longer `listed`'s. This base reads, then writes
  // through `record_outcome`; a journal with transactions does both in one.
  virtual std::expected<void, std::string> record_reconciliation(const FactRecord& listed,
                                                                 json::Value reconciliation) {
    auto stored = find_fact(listed.principal, listed.resource, listed.request_ref);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(std::string(kReconciledFactMissing));
    FactRecord fact = std::move(**stored);
    if (!same_dispatch_identity(fact, listed) || fact.idempotency_uuid != listed.idempotency_uuid) {
      return std::unexpected(std::string(kReconciledFactChanged));
    }
    fact.reconciliation = std::move(reconciliation);
    return record_outcome(std::move(fact));
  }
  // `begin_dispatch` of each record, in order, made durable together: one
  // flag per record, false for a refused one. An error when the journal
  // itself failed; a journal that writes in one transaction then wrote none.
  virtual std::expected<std::vector<bool>, std::string> begin_dispatches(
      std::vector<FactRecord> records) {
    std::vector<bool> written;
    written.reserve(records.size());
    for (FactRecord& record : records)
      written.push_back(begin_dispatch(std::move(record)).has_value());
    return written;
  }
  // Gives back claims that no request carried: deletes each stored record
  // that is still exactly the given one, a "background" claim in state
  // dispatched, so that its key is free again. A record that moved on, or
  // any other fact, stays. The number deleted, or the failure (a journal
  // that writes in one transaction then deleted none). This base keeps
  // every record.
  virtual std::expected<std::size_t, std::string> withdraw_claims(std::vector<FactRecord> records) {
    (void)records;
    return std::unexpected(std::string("claims cannot be withdrawn here"));
  }
  // `record_outcome` of each record, in order, made durable together; the
  // first refusal or failure ends the list: the records before it stay
  // written, the error is answered.
  virtual std::expected<void, std::string> record_outcomes(std::vector<FactRecord> records) {
    for (FactRecord& record : records) {
      if (auto done = record_outcome(std::move(record)); !done) return done;
    }
    return {};
  }
};

}  // namespace kiv::ai
