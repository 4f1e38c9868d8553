/*
 * Keeps background runs from classifying a message twice, using journal records keyed by
 * principal, mailbox and a hash of the message id. A run first claims its messages, which writes
 * the records and returns an object owning them; it then takes the scope from that object, and
 * ends by committing the labelled ids or releasing those that were never sent. Claiming,
 * committing and releasing each hold the execution's step lock. Claiming and committing also
 * recheck under it that the execution is still admitted.
 */
#include "mail-ai/classify/claim.h"

#include <mutex>
#include <set>

#include "base/digest.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {
namespace {

// Both prefixes are part of the journal key, used for writing and for lookup. With a different
// value, existing claims would no longer be found and their messages could be claimed again.
constexpr std::string_view kClaimPrefix = "classify-";
constexpr std::string_view kMailboxResource = "mailbox:";

AiError not_authorized() { return ai_error_new("AI_SCOPE_DENIED", kBackgroundNotAuthorized); }
AiError not_claimed() { return ai_error_new("AI_FACTS", kClaimNotWritten); }
AiError host_missing() { return ai_error_new("AI_HOST", kHostNotConfigured); }

// Asks afresh on each call and remembers nothing, so every step that depends on admission has to
// call it again.
bool admitted(const ExecutionContext& execution) {
  return revalidate_execution(execution).has_value();
}

}  // namespace

std::string classification_request_hash(std::string_view message_id) {
  return digest::sha256_hex(message_id);
}

std::string classification_claim_reference(std::string_view message_id) {
  return std::string(kClaimPrefix) + classification_request_hash(message_id);
}

// The hash is stored twice, inside the reference that serves as key and alone in request_hash,
// which commit and release use to find a message's record.
FactRecord classification_claim_record(const Scope& scope, std::string_view message_id) {
  FactRecord record;
  record.request_ref = classification_claim_reference(message_id);
  record.kind = std::string(kClaimKind);
  record.operation = std::string(kClaimOperation);
  record.request_hash = classification_request_hash(message_id);
  record.environment = scope.environment;
  record.principal = scope.principal;
  record.resource = scope.resource;
  record.epoch = scope.epoch;
  // The record starts as dispatched although no request has left yet. A run that dies afterwards
  // therefore leaves its messages claimed.
  record.state = FactState::dispatched;
  return record;
}

ClassificationClaim::ClassificationClaim(std::shared_ptr<ExecutionContext> execution,
                                         std::shared_ptr<ExecutionJournal> journal,
                                         std::vector<FactRecord> records)
    : execution_(std::move(execution)),
      journal_(std::move(journal)),
      records_(std::move(records)) {}

// Destroying a claim withdraws nothing from the journal; giving messages back takes an explicit
// release.
ClassificationClaim::~ClassificationClaim() = default;
ClassificationClaim::ClassificationClaim(ClassificationClaim&&) noexcept = default;
ClassificationClaim& ClassificationClaim::operator=(ClassificationClaim&&) noexcept = default;

// A moved-from claim has no execution and is refused like a revoked one. No lock is taken, so the
// answer can go stale, which is why commit checks again.
std::expected<Scope, AiError> ClassificationClaim::begin() const {
  if (!execution_ || !admitted(*execution_)) return std::unexpected(not_authorized());
  return execution_->scope;
}

std::expected<void, AiError> ClassificationClaim::commit(
    const std::vector<std::string>& message_ids, const ClaimWriteBack& write_back) {
  if (!execution_ || !journal_) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kBackgroundRevoked));
  }
  // The lock covers the check, the write-back and the journal write, so no other holder of the
  // step lock can come between them.
  std::lock_guard gate(execution_->step);
  if (!admitted(*execution_)) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kBackgroundRevoked));
  }
  // If the write-back fails, nothing is marked completed and the records stay dispatched.
  if (auto written = write_back(); !written) return std::unexpected(std::move(written.error()));
  std::set<std::string, std::less<>> hashes;
  for (const std::string& id : message_ids) hashes.insert(classification_request_hash(id));
  std::vector<FactRecord> completed;
  completed.reserve(records_.size());
  for (const FactRecord& record : records_) {
    // Ids this claim does not hold match nothing and are passed over silently. With a, b and c
    // claimed and a and c given, two records are completed and b is left as it was.
    if (!hashes.contains(record.request_hash)) continue;
    completed.push_back(record);
    // Only the copy changes state; records_ keeps the records as they were claimed.
    completed.back().state = FactState::completed;
  }
  if (completed.empty()) return {};
  // One durable write for the watermark of the whole run.
  if (!journal_->record_outcomes(std::move(completed))) {
    return std::unexpected(ai_error_new("AI_FACTS", kWatermarkNotSaved));
  }
  return {};
}

// Admission is deliberately not required here, so a run whose execution was revoked can still
// return its unsent messages.
std::size_t ClassificationClaim::release(const std::vector<std::string>& message_ids) {
  if (!execution_ || !journal_ || message_ids.empty()) return 0;
  std::set<std::string, std::less<>> hashes;
  for (const std::string& id : message_ids) hashes.insert(classification_request_hash(id));
  // The gate keeps a release from crossing this claim's commit.
  std::lock_guard gate(execution_->step);
  std::vector<FactRecord> given;
  for (const FactRecord& record : records_) {
    if (hashes.contains(record.request_hash)) given.push_back(record);
  }
  if (given.empty()) return 0;
  auto withdrawn = journal_->withdraw_claims(given);
  // When the journal gives no count, records_ stays untouched and the same release can be tried
  // again.
  if (!withdrawn) return 0;
  // Forgets every record asked for, even if the journal withdrew fewer; a later commit with these
  // ids then completes nothing.
  std::erase_if(records_, [&](const FactRecord& r) { return hashes.contains(r.request_hash); });
  return *withdrawn;
}

std::expected<ClaimedClassification, AiError> claim_background_classification(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string_view account_id,
    const std::vector<std::string>& message_ids) {
  if (!runtime) return std::unexpected(host_missing());
  const std::string resource = std::string(kMailboxResource) + std::string(account_id);
  auto execution = create_execution_context(runtime, resource,
                                            std::vector<std::string>{std::string(account_id)});
  if (!execution) return std::unexpected(std::move(execution.error()));
  const AiHostInstallation* host = runtime->host();
  if (!host || !host->journal) return std::unexpected(host_missing());
  ExecutionContext& context = **execution;

  std::lock_guard gate(context.step);
  // The context was created before the lock was taken, so admission is confirmed once more under
  // it.
  if (!admitted(context)) return std::unexpected(not_authorized());
  // Every message is checked, in one read of the mail store, before the
  // first record is written.
  if (!message_ids.empty()) {
    if (!host->account_source) return std::unexpected(not_authorized());
    const std::vector<std::string_view> ids(message_ids.begin(), message_ids.end());
    const auto mailboxes = host->account_source->message_accounts(ids);
    // The answers are matched to the ids by count. A single message that is unknown or belongs to
    // another account refuses the whole list.
    if (mailboxes.size() != ids.size()) return std::unexpected(not_authorized());
    for (const auto& mailbox : mailboxes) {
      if (!mailbox || *mailbox != account_id) return std::unexpected(not_authorized());
    }
  }

  ExecutionJournal& journal = *host->journal;
  const Scope& scope = context.scope;
  std::vector<FactRecord> wanted;
  wanted.reserve(message_ids.size());
  for (const std::string& id : message_ids)
    wanted.push_back(classification_claim_record(scope, id));
  // One durable write for the whole list: a record already under the key
  // (in any state) refuses the message's claim.
  auto written = wanted.empty() ? std::vector<bool>() : journal.begin_dispatches(wanted);
  if (!written || written->size() != wanted.size()) return std::unexpected(not_claimed());
  ClaimedClassification out;
  std::vector<FactRecord> records;
  // Claimed ids and records grow together and stay in the given order: flags true, false, true for
  // a, b, c leave a and c in both.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if ((*written)[i]) {
      out.claimed.push_back(message_ids[i]);
      records.push_back(std::move(wanted[i]));
      continue;
    }
    // Refused: claimed before, or meanwhile by another run; a refusal with
    // no record behind it is the journal failing.
    if (!journal.read_fact(scope.principal, scope.resource, wanted[i].request_ref)) {
      return std::unexpected(not_claimed());
    }
  }
  // The context moves into the claim while `gate` still holds its lock. The claim in `out` keeps
  // it alive until the lock is released on return.
  out.claim = std::make_unique<ClassificationClaim>(std::move(*execution), host->journal,
                                                    std::move(records));
  return out;
}

// Takes no lock and writes nothing, so a false flag is only a hint: another run may claim the
// message right after, and the journal write in claim_background_classification decides.
std::vector<bool> classification_claimed(ExecutionRuntime& runtime, std::string_view account_id,
                                         const std::vector<std::string>& message_ids) {
  std::vector<bool> out(message_ids.size(), false);
  const AiHostInstallation* host = runtime.host();
  if (!host || !host->journal) return out;
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return out;
  const std::string resource = std::string(kMailboxResource) + std::string(account_id);
  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    // The state is not looked at: a dispatched record counts as much as a completed one. The key
    // must be built exactly as it is when claiming.
    out[i] = host->journal
                 ->read_fact(*principal, resource, classification_claim_reference(message_ids[i]))
                 .has_value();
  }
  return out;
}

}  // namespace kiv::ai
