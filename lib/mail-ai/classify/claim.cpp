#include "mail-ai/classify/claim.h"

#include <algorithm>
#include <mutex>

#include "base/digest.h"
#include "mail-ai/corehost/execution.h"
#include "mail-ai/execution_registry.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kClaimPrefix = "classify-";
constexpr std::string_view kMailboxResource = "mailbox:";

AiError not_authorized() { return ai_error_new("AI_SCOPE_DENIED", kBackgroundNotAuthorized); }
AiError not_claimed() { return ai_error_new("AI_FACTS", kClaimNotWritten); }
AiError host_missing() { return ai_error_new("AI_HOST", kHostNotConfigured); }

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

ClassificationClaim::ClassificationClaim(std::shared_ptr<ExecutionContext> execution,
                                         std::shared_ptr<ExecutionJournal> journal,
                                         std::vector<FactRecord> records)
    : execution_(std::move(execution)),
      journal_(std::move(journal)),
      records_(std::move(records)) {}

ClassificationClaim::~ClassificationClaim() = default;
ClassificationClaim::ClassificationClaim(ClassificationClaim&&) noexcept = default;
ClassificationClaim& ClassificationClaim::operator=(ClassificationClaim&&) noexcept = default;

std::expected<Scope, AiError> ClassificationClaim::begin() const {
  if (!execution_ || !admitted(*execution_)) return std::unexpected(not_authorized());
  return execution_->scope;
}

std::expected<void, AiError> ClassificationClaim::commit(
    const std::vector<std::string>& message_ids, const ClaimWriteBack& write_back) {
  if (!execution_ || !journal_) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kBackgroundRevoked));
  }
  std::lock_guard gate(execution_->step);
  if (!admitted(*execution_)) {
    return std::unexpected(ai_error_new("AI_CANCELLED", kBackgroundRevoked));
  }
  if (auto written = write_back(); !written) return std::unexpected(std::move(written.error()));
  std::vector<std::string> hashes;
  hashes.reserve(message_ids.size());
  for (const std::string& id : message_ids) hashes.push_back(classification_request_hash(id));
  for (const FactRecord& record : records_) {
    if (std::find(hashes.begin(), hashes.end(), record.request_hash) == hashes.end()) continue;
    FactRecord completed = record;
    completed.state = FactState::completed;
    if (!journal_->record_outcome(std::move(completed))) {
      return std::unexpected(ai_error_new("AI_FACTS", kWatermarkNotSaved));
    }
  }
  return {};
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
  if (!admitted(context)) return std::unexpected(not_authorized());
  // Every message is checked before the first record is written.
  for (const std::string& id : message_ids) {
    const AiHostInstallation* current = runtime->host();
    if (!current) return std::unexpected(host_missing());
    if (!current->account_source) return std::unexpected(not_authorized());
    auto mailbox = current->account_source->message_account(id);
    if (!mailbox || *mailbox != account_id) return std::unexpected(not_authorized());
  }

  ExecutionJournal& journal = *host->journal;
  const Scope& scope = context.scope;
  ClaimedClassification out;
  std::vector<FactRecord> records;
  for (const std::string& id : message_ids) {
    const std::string reference = classification_claim_reference(id);
    if (journal.read_fact(scope.principal, scope.resource, reference)) continue;
    FactRecord record;
    record.request_ref = reference;
    record.kind = std::string(kClaimKind);
    record.operation = std::string(kClaimOperation);
    record.request_hash = classification_request_hash(id);
    record.environment = scope.environment;
    record.principal = scope.principal;
    record.resource = scope.resource;
    record.epoch = scope.epoch;
    record.state = FactState::dispatched;
    if (journal.begin_dispatch(record)) {
      out.claimed.push_back(id);
      records.push_back(std::move(record));
      continue;
    }
    // Refused: another run claimed it meanwhile, or the journal failed.
    if (!journal.read_fact(scope.principal, scope.resource, reference)) {
      return std::unexpected(not_claimed());
    }
  }
  out.claim = std::make_unique<ClassificationClaim>(std::move(*execution), host->journal,
                                                    std::move(records));
  return out;
}

std::vector<bool> classification_claimed(ExecutionRuntime& runtime, std::string_view account_id,
                                         const std::vector<std::string>& message_ids) {
  std::vector<bool> out(message_ids.size(), false);
  const AiHostInstallation* host = runtime.host();
  if (!host || !host->journal) return out;
  auto principal = resolve_ai_principal(runtime);
  if (!principal) return out;
  const std::string resource = std::string(kMailboxResource) + std::string(account_id);
  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    out[i] = host->journal
                 ->read_fact(*principal, resource, classification_claim_reference(message_ids[i]))
                 .has_value();
  }
  return out;
}

}  // namespace kiv::ai
