/*
 * Decides whether a drafted mail may go out, must be confirmed by the user or is blocked; nothing
 * is sent here. The draft is loaded first, which also checks the header fields, the principal and
 * the mailbox. An empty recipient then blocks the send, and after that the request goes either to
 * the check against a registered approval or to the autonomy settings. Approvals are tied to
 * content through two digests, one of the request and one of the stored draft. Audit entries
 * describe a send without its address or text.
 */
#include "mail-ai/send/send_decision.h"

#include <algorithm>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "mail-ai/send/whitelist.h"

namespace kiv::ai {
namespace {

bool breaks_header(std::string_view field) {
  // The explicit length 3 matters: the literal begins with a NUL, so a view built without it would
  // be empty and no field would ever match.
  return field.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

std::uint64_t now(const SendPorts& ports) {
  if (ports.clock) return ports.clock();
  const std::int64_t seconds = time::unix_seconds_now();
  // A system clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string audit_domain(std::string_view to) {
  const std::string_view trimmed = text::trim(to);
  const std::size_t at = trimmed.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? trimmed : trimmed.substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return "-";
  return std::string(domain);
}

// The claimed level is turned into text for the audit entry only; the decisions below do not read
// it.
std::string_view claim_name(const std::optional<AutonomyLevel>& claim) {
  if (!claim) return "-";
  switch (*claim) {
    case AutonomyLevel::confirmAll:
      return "L1";
    case AutonomyLevel::confirmSend:
      return "L2";
    case AutonomyLevel::whitelistAuto:
      return "L3";
  }
  return "-";
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::equals_ignore_ascii_case(a, b);
}

// The user confirmed: only the approval registered for exactly this
// content, this stored draft and a still valid execution lets it go.
std::expected<SendDecision, AiError> decide_confirmed(SendPorts& ports, const SendRequest& request,
                                                      const PendingDraft& draft) {
  // Starts as a refusal, so approval needs the callback to run through to its last line.
  std::expected<SendDecision, AiError> out = std::unexpected(send_scope_error("approvals lock"));
  // All checks run inside the lock because they read the approval through a reference into the
  // shared map.
  const bool locked = ports.approvals.with_lock([&](PendingApprovals::Map& approvals) {
    const auto found = approvals.find(request.confirmationToken.value_or(""));
    if (found == approvals.end()) {
      out = std::unexpected(ai_error_new(kConfirmationRequiredCode, kConfirmationRequired));
      return;
    }
    const SendApproval& approval = found->second;
    // The null test comes first, and the principal comparison further down relies on it.
    if (!approval.context || !revalidate_execution(*approval.context)) {
      out = std::unexpected(send_scope_error("execution no longer valid"));
      return;
    }
    auto principal = resolve_ai_principal(ports.runtime);
    if (!principal) {
      out = std::unexpected(std::move(principal.error()));
      return;
    }
    // The principal is resolved afresh, so an approval given under one sign-in does not serve
    // another.
    if (*principal != approval.context->scope.principal) {
      out = std::unexpected(send_scope_error("principal changed"));
      return;
    }
    // This digest catches a change in the request's own fields; the draft hash below catches a
    // change in the stored draft. Neither covers the other.
    if (fingerprint_send_request(request) != approval.fingerprint) {
      out = std::unexpected(send_scope_error("request changed"));
      return;
    }
    auto hash = hash_pending_draft(draft);
    if (!hash) {
      out = std::unexpected(std::move(hash.error()));
      return;
    }
    if (*hash != approval.approved_hash) {
      out = std::unexpected(send_scope_error("draft changed"));
      return;
    }
    out = SendApproved{SendAudit::human};
  });
  if (!locked) return std::unexpected(send_scope_error("approvals lock"));
  return out;
}

SendDecision decide_by_settings(const SendPorts& ports, const SendRequest& request,
                                const PendingDraft& draft) {
  // A broken lock reads as the safest settings.
  const AutonomyConfig config = ports.autonomy.get().value_or(AutonomyConfig{});
  const AutonomyLevel level = config.level.value_or(AutonomyLevel::confirmAll);
  const std::string_view to = text::trim(request.to);
  const auto ask = [&](HumanReason reason) -> SendDecision {
    return SendRequiresHuman{draft.view, reason};
  };
  // Tested before the level, so a changed recipient is reported as such even when every send needs
  // confirming. A blank lock counts as no lock.
  if (draft.locked_to) {
    const std::string_view locked = text::trim(*draft.locked_to);
    if (!locked.empty() && !same_ignoring_ascii_case(locked, to)) {
      return ask(HumanReason::recipientChanged);
    }
  }
  if (level == AutonomyLevel::confirmAll) return ask(HumanReason::autonomyFullConfirm);
  if (level == AutonomyLevel::confirmSend) return ask(HumanReason::autonomySendConfirm);
  if (!match_recipient_whitelist(config.whitelist, to)) return ask(HumanReason::notWhitelisted);
  const DraftView& view = draft.view;
  // A whitelisted recipient is not enough: the request must equal the stored draft exactly. With
  // the subject "Hi" in the draft and "hi" in the request, the user is asked.
  if (request.to == view.to && request.subject == view.subject && request.body == view.body) {
    return SendApproved{SendAudit::automatic};
  }
  return ask(HumanReason::autonomySendConfirm);
}

}  // namespace

// With no default label, a compiler that warns about switches can point out a new enumerator; a
// value outside the enum reads as "blocked".
std::string_view send_audit_name(SendAudit audit) {
  switch (audit) {
    case SendAudit::automatic:
      return "auto";
    case SendAudit::human:
      return "human";
    case SendAudit::blocked:
      return "blocked";
  }
  return "blocked";
}

std::string_view human_reason_name(HumanReason reason) {
  switch (reason) {
    case HumanReason::autonomyFullConfirm:
      return "autonomyFullConfirm";
    case HumanReason::autonomySendConfirm:
      return "autonomySendConfirm";
    case HumanReason::notWhitelisted:
      return "notWhitelisted";
    case HumanReason::recipientChanged:
      return "recipientChanged";
  }
  return "autonomyFullConfirm";
}

std::string_view block_reason_name(BlockReason reason) {
  return reason == BlockReason::emptyRecipients ? "emptyRecipients" : "draftNotFound";
}

std::expected<PendingDraft, AiError> load_send_draft(SendPorts& ports, const SendRequest& request) {
  // The body is left out because it may hold line breaks.
  for (std::string_view field : {request.to, request.subject, request.accountId}) {
    if (breaks_header(field)) {
      return std::unexpected(ai_error_new("INVALID_ARGUMENT", kHeaderLineBreak));
    }
  }
  auto principal = resolve_ai_principal(ports.runtime);
  if (!principal) return std::unexpected(std::move(principal.error()));
  auto loaded = ports.drafts.load_pending_draft(*principal, request.draftId);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Two layers: the outer result carries a storage error, the inner one is empty when there is no
  // such draft. decide_ai_send recognises this code and turns it into a block.
  if (!*loaded) return std::unexpected(ai_error_new(kDraftMissingCode, kDraftMissing));
  // The empty test keeps a request without an account from matching a draft that has none either.
  if (request.accountId.empty() || request.accountId != (*loaded)->view.accountId) {
    return std::unexpected(send_scope_error("draft of another mailbox"));
  }
  const AiHostInstallation* host = ports.runtime.host();
  if (!host) return std::unexpected(ai_error_new("AI_HOST", kHostNotConfigured));
  if (!host->account_source) return std::unexpected(send_scope_error("no account source"));
  auto accounts = host->account_source->list_ai_mailboxes();
  // A failed listing counts the same as a mailbox that is not listed.
  if (!accounts || std::ranges::find(*accounts, request.accountId) == accounts->end()) {
    return std::unexpected(send_scope_error("mailbox not served"));
  }
  return std::move(**loaded);
}

std::string fingerprint_send_request(const SendRequest& request) {
  // A JSON array keeps the field borders in the digest: "ab" then "c" differs from "a" then "bc",
  // which plain joining would make equal. Order, tag and the closing empty array are all part of
  // the digest, so changing one stops earlier approvals from matching.
  json::Value content = json::Value::array();
  content.push_back("send_draft/v1");
  for (const std::string* field :
       {&request.draftId, &request.accountId, &request.to, &request.subject, &request.body}) {
    content.push_back(*field);
  }
  content.push_back(json::Value::array());
  return digest::sha256_hex(json::write_ordered(content));
}

std::expected<std::string, AiError> hash_pending_draft(const PendingDraft& draft) {
  return digest::sha256_hex(serialize_pending_draft(draft));
}

void record_send_audit(SendPorts& ports, SendAudit audit, const SendRequest& request,
                       std::string_view step) {
  std::string detail = "domain=" + audit_domain(request.to) +
                       " body_chars=" + std::to_string(text::char_count(request.body)) +
                       " client_claim=" + std::string(claim_name(request.clientClaim));
  // The kind is 5 plus the numeric value of the audit outcome, so reordering that enum changes
  // what is logged.
  push_shared_log_entry(
      ports.audit_trail,
      PrivacyLogEntry{.operation = "ai_send_draft:" + std::string(step),
                      .detail = std::move(detail),
                      .recorded_at = now(ports),
                      .count = 0,
                      .flag = false,
                      .kind = static_cast<std::uint8_t>(5 + static_cast<std::uint8_t>(audit))});
}

std::expected<SendDecision, AiError> decide_ai_send(SendPorts& ports, const SendRequest& request) {
  auto draft = load_send_draft(ports, request);
  if (!draft) {
    // A missing draft is an ordinary decision for the caller; other load failures stay errors.
    if (draft.error().code == kDraftMissingCode) return SendBlocked{BlockReason::draftNotFound};
    return std::unexpected(std::move(draft.error()));
  }
  if (text::is_blank(request.to)) {
    record_send_audit(ports, SendAudit::blocked, request, "empty-recipients");
    return SendBlocked{BlockReason::emptyRecipients};
  }
  // The flag only selects the stricter path; without a matching registered approval it grants
  // nothing.
  if (request.humanApproved) return decide_confirmed(ports, request, *draft);
  return decide_by_settings(ports, request, *draft);
}

}  // namespace kiv::ai
