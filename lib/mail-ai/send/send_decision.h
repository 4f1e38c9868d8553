// What one send request of an AI draft may do: go out now (on the autonomy
// settings or the user's confirmation of exactly this content), wait for
// the user, or not go at all. Sends nothing; the only trace is an audit
// entry. Also the pieces every step of the guarded send shares: the header
// check and loading of the requester's draft, the request's content
// fingerprint, the stored draft's approved-version hash and the audit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "mail-ai/ai_error.h"
#include "mail-ai/assist/privacy.h"
#include "mail-ai/chat/drafts/draft_records.h"
#include "mail-ai/chat/drafts/pending_store.h"
#include "mail-ai/send/approvals.h"
#include "mail-ai/send/autonomy.h"
#include "mail-ai/send/send_request.h"
#include "mail-ai/settings/execution_registry.h"

namespace kiv::ai {

inline constexpr std::string_view kHeaderLineBreak = "发送头字段不能含换行";
inline constexpr std::string_view kDraftMissingCode = "AI_DRAFT_MISSING";
inline constexpr std::string_view kDraftMissing = "草稿不存在、已丢弃或不属于当前账号";
inline constexpr std::string_view kConfirmationRequiredCode = "AI_CONFIRMATION_REQUIRED";
inline constexpr std::string_view kConfirmationRequired = "请重新确认当前草稿内容";

// Audit classes: the kind of an entry is 5 + the class.
enum class SendAudit : std::uint8_t { automatic, human, blocked };
std::string_view send_audit_name(SendAudit audit);  // "auto", "human", "blocked"

enum class HumanReason : std::uint8_t {
  autonomyFullConfirm,
  autonomySendConfirm,
  notWhitelisted,
  recipientChanged
};
enum class BlockReason : std::uint8_t { emptyRecipients, draftNotFound };
std::string_view human_reason_name(HumanReason reason);
std::string_view block_reason_name(BlockReason reason);

struct SendApproved {
  SendAudit audit = SendAudit::automatic;  // automatic or human
  bool operator==(const SendApproved&) const = default;
};
struct SendRequiresHuman {
  DraftView draft;  // the stored draft, for the user to review
  HumanReason reason = HumanReason::autonomyFullConfirm;
  bool operator==(const SendRequiresHuman&) const = default;
};
struct SendBlocked {
  BlockReason reason = BlockReason::emptyRecipients;
  bool operator==(const SendBlocked&) const = default;
};
using SendDecision = std::variant<SendApproved, SendRequiresHuman, SendBlocked>;

// What the decision reads of the back end.
struct SendPorts {
  ExecutionRuntime& runtime;
  PendingDraftStore& drafts;
  const AutonomyCell& autonomy;
  PendingApprovals& approvals;
  PrivacyLog& audit_trail;
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> clock;
};

// No NUL, CR or LF in to, subject or accountId; then the caller's own draft
// of that mailbox, which the installation must still serve.
std::expected<PendingDraft, AiError> load_send_draft(SendPorts& ports, const SendRequest& request);

// SHA-256 (64 lower-case hex digits) of the compact JSON text
// ["send_draft/v1",draftId,accountId,to,subject,body,[]], texts untrimmed.
std::string fingerprint_send_request(const SendRequest& request);

// SHA-256 of the draft's stored JSON text: changes with any field, the lock
// included.
std::expected<std::string, AiError> hash_pending_draft(const PendingDraft& draft);

// "ai_send_draft:" + step, "domain=<d> body_chars=<n> client_claim=<L1|L2|L3|->"
// into the audit trail; a broken trail drops it.
void record_send_audit(SendPorts& ports, SendAudit audit, const SendRequest& request,
                       std::string_view step);

std::expected<SendDecision, AiError> decide_ai_send(SendPorts& ports, const SendRequest& request);

}  // namespace kiv::ai
