// The claim of background classification in the execution journal: before
// messages go to classification, the run writes one "classify-<sha256 of
// the id>" record per message it takes, so a message reaches the model at
// most once however many runs ask for it. A message with a record in any
// state is never claimed again, unless the run that claimed it gives the
// claim back (`release`) because no model request carried the message.
// After the labels are written, `commit` marks the records of the
// classified messages completed: the classification watermark.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/corehost/scope.h"

namespace kiv::ai {

struct ExecutionContext;
struct ExecutionRuntime;

inline constexpr std::string_view kClaimKind = "background";
inline constexpr std::string_view kClaimOperation = "classify_mail";
inline constexpr std::string_view kBackgroundNotAuthorized =
    "Background mailbox is no longer authorized";
inline constexpr std::string_view kClaimNotWritten =
    "Cannot claim background work; no model request dispatched";
inline constexpr std::string_view kBackgroundRevoked = "Background execution revoked";
inline constexpr std::string_view kWatermarkNotSaved = "Cannot save classification watermark";

// The lower-case hexadecimal SHA-256 of the id's bytes, and "classify-"
// followed by it: the journal reference of the message's claim.
std::string classification_request_hash(std::string_view message_id);
std::string classification_claim_reference(std::string_view message_id);

// The dispatched claim record of the message under the scope.
FactRecord classification_claim_record(const Scope& scope, std::string_view message_id);

// The caller's write-back, run once inside `commit`.
using ClaimWriteBack = std::function<std::expected<void, AiError>()>;

class ClassificationClaim {
 public:
  ClassificationClaim(std::shared_ptr<ExecutionContext> execution,
                      std::shared_ptr<ExecutionJournal> journal, std::vector<FactRecord> records);
  ~ClassificationClaim();
  ClassificationClaim(ClassificationClaim&&) noexcept;
  ClassificationClaim& operator=(ClassificationClaim&&) noexcept;

  // The claim's scope while its execution is admitted, else AI_SCOPE_DENIED
  // "Background mailbox is no longer authorized".
  std::expected<Scope, AiError> begin() const;

  // Under the execution's step lock and only while it is admitted: the
  // write-back once, then the records of the given ids completed. Records
  // of ids not given stay dispatched.
  std::expected<void, AiError> commit(const std::vector<std::string>& message_ids,
                                      const ClaimWriteBack& write_back);

  // For a run that ends without its labels (cancelled, failed): gives back
  // the claims of the given ids, messages that no model request carried,
  // so that a later run takes them. Only records of this claim still
  // dispatched go; the rest stay. The number given back; 0 when the
  // journal cannot withdraw claims.
  std::size_t release(const std::vector<std::string>& message_ids);

  // The records this claim holds, in message order.
  const std::vector<FactRecord>& records() const { return records_; }

 private:
  std::shared_ptr<ExecutionContext> execution_;
  std::shared_ptr<ExecutionJournal> journal_;
  std::vector<FactRecord> records_;
};

struct ClaimedClassification {
  std::vector<std::string> claimed;  // in the given order
  std::unique_ptr<ClassificationClaim> claim;
};

// Claims the ids that no run has claimed yet for "mailbox:" + account. Every
// message must belong to the account, checked before anything is written.
// The whole list is written in one journal transaction, each message one
// keyed read inside it (and one more when refused), so the claim stays flat
// as the journal grows and costs one sync per run.
std::expected<ClaimedClassification, AiError> claim_background_classification(
    const std::shared_ptr<ExecutionRuntime>& runtime, std::string_view account_id,
    const std::vector<std::string>& message_ids);

// One flag per id: whether the current principal's journal holds a claim of
// the message for "mailbox:" + account. All false while no principal or
// installation can be read (the claim then fails on its own).
std::vector<bool> classification_claimed(ExecutionRuntime& runtime, std::string_view account_id,
                                         const std::vector<std::string>& message_ids);

}  // namespace kiv::ai
