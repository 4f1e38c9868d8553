// Delivery of an approved AI draft of a mail-center mailbox: the mail
// center is asked to send it as a new outbound item with "send" true. The
// AI sending path drives the route (verify, then deliver once), records a
// send as confirmed only when the answer confirms it, and settles an
// unconfirmed one later with the reconciliation query, never by sending
// again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/chat/draft_view.h"
#include "app/app_state.h"
#include "app/center/accounts.h"
#include "app/center/center_request.h"
#include "app/center/runtime.h"
#include "app/center/transport.h"
#include "app/error.h"
#include "base/json_value.h"
#include "mail-ai/corehost/journal.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kCenterAccountPrefix = "center:";
inline constexpr std::string_view kCenterMailboxResource = "mailbox:center:";
inline constexpr std::size_t kCenterMaxRecipients = 50;
inline constexpr std::size_t kCenterMaxSubjectBytes = 500;
inline constexpr std::size_t kCenterMaxBodyBytes = 1'048'576;

inline constexpr std::string_view kAiSendPendingCode = "AI_SEND_PENDING";
inline constexpr std::string_view kAiSendPendingMessage = "原发送结果仍未确认，请勿重发";

// The draft's id, recipients, subject and body as the mail center takes
// them (the account is looked up before): INVALID_ARGUMENT when one fails.
std::expected<void, AppError> check_center_draft(const DraftView& draft);

// POST "/outbound" with the thirteen members of a new outbound item sent at
// once; "id" and "request_id" are the draft's id, and a new item carries no
// original message or its attachments.
center::CenterRequest center_delivery_request(const DraftView& draft,
                                              const center::Account& account);

// The answer confirms the send: its "id" and "revision" are the draft's id
// and "queued" is true.
bool center_delivery_confirmed(const json::Value& data, std::string_view draft_id);

// A delivery's failure, and whether the request never left: its connection
// was never made, so nothing can have reached the mail center.
struct CenterDeliveryError {
  AppError error;
  bool never_connected = false;
};

// One prepared delivery. `verify_account` may run any number of times;
// `deliver` consumes the route and sends exactly once.
class AiDeliveryRoute {
 public:
  AiDeliveryRoute(AppState& state, center::Account account, center::PreparedCenterRequest request);
  AiDeliveryRoute(AiDeliveryRoute&&) noexcept = default;
  AiDeliveryRoute& operator=(AiDeliveryRoute&&) = delete;
  AiDeliveryRoute(const AiDeliveryRoute&) = delete;

  const center::Account& account() const { return account_; }

  // MAIL_AUTH_REQUIRED when the account was blocked, disabled or moved to
  // another connection since the route was prepared.
  std::expected<void, AppError> verify_account() const;

  // The answer's "data", or the exchange's error (then the outcome is
  // unknown, the mail center may have accepted it, unless the connection
  // was never made).
  friend platform::Task<std::expected<json::Value, CenterDeliveryError>> deliver(
      AiDeliveryRoute route);

 private:
  AppState* state_;
  center::Account account_;
  std::optional<center::PreparedCenterRequest> request_;
};

// The checks, the account, and the authorised request; nothing is sent.
platform::Task<std::expected<AiDeliveryRoute, AppError>> prepare_center_delivery(AppState& state,
                                                                                 DraftView draft);

enum class CenterSendOutcome { sent, in_progress, failed, unknown };

// What the send's own item says: the outcome its "status" maps to, and that
// text as the mail center wrote it ("unknown" when the item has none).
struct CenterReconciliation {
  CenterSendOutcome outcome = CenterSendOutcome::unknown;
  std::string status;

  bool operator==(const CenterReconciliation&) const = default;
};

// GET "/outbound" with "id" the journal's idempotency id.
center::CenterRequest center_reconciliation_request(std::string_view idempotency_id);

// The first item that is the send's own (id, mailbox, compose revision)
// decides by its "status"; none is AI_SEND_PENDING.
std::expected<CenterReconciliation, AppError> read_center_reconciliation(
    const json::Value& data, const center::Account& account, std::string_view idempotency_id);

// What became of an unconfirmed delivery, asked live (a cached answer is
// not trusted: MAIL_NETWORK).
platform::Task<std::expected<CenterReconciliation, AppError>> reconcile_center_delivery(
    AppState& state, center::Runtime& runtime, ai::FactRecord fact);

}  // namespace kiv::app
