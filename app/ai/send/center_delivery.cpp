/*
 * Turns an approved draft of a mail-center account into a single authorised POST, sends it once
 * and can later ask what became of it. prepare_center_delivery tests the account prefix, finds the
 * account, checks the draft and builds the request, then wraps the result in an AiDeliveryRoute
 * that deliver consumes. center_delivery_confirmed judges the data that deliver returns. When that
 * leaves the outcome open, reconcile_center_delivery sends a GET by idempotency id, and
 * read_center_reconciliation looks for the matching item in the answer.
 */
#include "app/ai/send/center_delivery.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/ai/send/send_checks.h"
#include "app/center/api.h"
#include "base/json.h"
#include "base/text.h"

namespace kiv::app {
namespace {

using center::CenterCode;

std::unexpected<AppError> center_refusal(CenterCode code) {
  return std::unexpected(center::center_error(code));
}

// One "@" with something before it, and after it a domain with a "." that
// does not start with ".".
bool plausible_recipient(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != address.npos) {
    return false;
  }
  const std::string_view domain = address.substr(at + 1);
  return !domain.starts_with('.') && domain.find('.') != std::string_view::npos;
}

bool string_member_is(const json::Value& object, std::string_view name, std::string_view text) {
  const std::string* v = json::find_string(object, name);
  return v && *v == text;
}

}  // namespace

std::expected<void, AppError> check_center_draft(const DraftView& draft) {
  if (!center::is_center_uuid_text(draft.id)) return center_refusal(CenterCode::invalid_argument);
  // The limits count bytes, not characters, and are inclusive: a subject of exactly 500 bytes
  // passes. At three UTF-8 bytes per Chinese character, that is room for 166 of them.
  if (draft.subject.size() > kCenterMaxSubjectBytes || draft.body.size() > kCenterMaxBodyBytes) {
    return center_refusal(CenterCode::invalid_argument);
  }
  // center_delivery_request splits the same field in the same way, so the addresses checked here
  // are the ones that go into the body. One implausible address refuses the whole draft.
  const auto recipients = split_trimmed_list(draft.to, ',');
  if (recipients.empty() || recipients.size() > kCenterMaxRecipients ||
      !std::ranges::all_of(recipients, plausible_recipient)) {
    return center_refusal(CenterCode::invalid_argument);
  }
  // The body is left out of the line-break test, since a message text may span lines where the
  // recipients and subject may not.
  if (text::is_blank(draft.to) || any_header_has_line_break({draft.to, draft.subject})) {
    return center_refusal(CenterCode::invalid_argument);
  }
  return {};
}

center::CenterRequest center_delivery_request(const DraftView& draft,
                                              const center::Account& account) {
  json::Value to = json::Value::array();
  for (auto& recipient : split_trimmed_list(draft.to, ',')) to.push_back(std::move(recipient));
  // Members in ascending byte order of their names, as the body is written.
  json::Value body = json::Value::object();
  body["attachments"] = json::Value::array();
  body["cc"] = json::Value::array();
  body["id"] = draft.id;
  body["include_attachments"] = false;
  body["include_original"] = false;
  // The address comes from the stored account, not from the draft, and read_center_reconciliation
  // later compares an item's "mailbox" with the same account field.
  body["mailbox"] = account.email;
  body["mode"] = "new";
  body["request_id"] = draft.id;
  body["revision"] = "new";
  body["send"] = true;
  body["subject"] = draft.subject;
  body["text"] = draft.body;
  body["to"] = std::move(to);
  center::CenterRequest request;
  request.method = center::RequestMethod::POST;
  request.path = "/outbound";
  request.body = std::move(body);
  return request;
}

bool center_delivery_confirmed(const json::Value& data, std::string_view draft_id) {
  const json::Value* queued = json::find_member(data, "queued");
  // The type test comes before get, so a "queued" holding 1 or the text "true" counts as not
  // confirmed instead of being converted. The request went out with the revision "new", yet the
  // answer's "revision" has to be the draft's id.
  return string_member_is(data, "id", draft_id) && string_member_is(data, "revision", draft_id) &&
         queued && queued->is_boolean() && queued->get<bool>();
}

// Keeps a plain pointer to the state, which therefore has to outlive the route. The account is the
// one found at preparation, and verify_account holds it against the current state.
AiDeliveryRoute::AiDeliveryRoute(AppState& state, center::Account account,
                                 center::PreparedCenterRequest request)
    : state_(&state), account_(std::move(account)), request_(std::move(request)) {}

std::expected<void, AppError> AiDeliveryRoute::verify_account() const {
  return center::center_verify_account(*state_, account_);
}

platform::Task<std::expected<json::Value, CenterDeliveryError>> deliver(AiDeliveryRoute route) {
  // Taking the request out leaves nothing to send a second time.
  if (!route.request_) {
    co_return std::unexpected(
        CenterDeliveryError{center::center_error(CenterCode::invalid_argument), true});
  }
  center::PreparedCenterRequest request = std::move(*route.request_);
  // A moved-from optional still reports a value, so it takes the reset to make the route empty.
  route.request_.reset();
  auto exchanging = center::exchange_center_request(*route.state_->blocking, std::move(request));
  center::CenterExchange exchange = co_await std::move(exchanging);
  // Read before the exchange is moved into center_answer_of, because the flag is needed for the
  // error built from its result.
  const bool never_connected = !exchange && exchange.error().never_connected;
  auto answer = center::center_answer_of(std::move(exchange));
  if (!answer) co_return std::unexpected(CenterDeliveryError{answer.error(), never_connected});
  auto data = center::read_center_json(std::move(*answer));
  // never_connected keeps its default of false here: an answer did arrive, so the mail center may
  // have acted on the request.
  if (!data) co_return std::unexpected(CenterDeliveryError{std::move(data.error())});
  co_return std::move(*data);
}

platform::Task<std::expected<AiDeliveryRoute, AppError>> prepare_center_delivery(AppState& state,
                                                                                 DraftView draft) {
  if (!draft.accountId.starts_with(kCenterAccountPrefix)) {
    co_return center_refusal(CenterCode::invalid_argument);
  }
  auto account =
      center::center_find_account(state, draft.accountId.substr(kCenterAccountPrefix.size()));
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (auto checked = check_center_draft(draft); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto prepared = co_await center::build_center_http_request(
      state, *account, center_delivery_request(draft, *account));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return AiDeliveryRoute(state, std::move(*account), std::move(*prepared));
}

center::CenterRequest center_reconciliation_request(std::string_view idempotency_id) {
  center::CenterRequest request;
  request.method = center::RequestMethod::GET;
  request.path = "/outbound";
  request.query.emplace("id", std::string(idempotency_id));
  return request;
}

std::expected<CenterReconciliation, AppError> read_center_reconciliation(
    const json::Value& data, const center::Account& account, std::string_view idempotency_id) {
  if (const json::Value* items = json::find_array(data, "items")) {
    for (const auto& item : *items) {
      const json::Value* compose = json::find_object(item, "compose");
      // An item has to match on id, mailbox and compose revision together; one that misses any of
      // them is skipped. With no "items" array, or no match in it, the loop ends in the pending
      // error below.
      if (!string_member_is(item, "id", idempotency_id) ||
          !string_member_is(item, "mailbox", account.email) || !compose ||
          !string_member_is(*compose, "revision", idempotency_id)) {
        continue;
      }
      const std::string* text = json::find_string(item, "status");
      if (!text) return CenterReconciliation{CenterSendOutcome::unknown, "unknown"};
      // A status outside the four known texts stays unknown but keeps its wording: "sending" gives
      // in_progress with "sending", and "held" would give unknown with "held".
      CenterSendOutcome outcome = CenterSendOutcome::unknown;
      if (*text == "sent") outcome = CenterSendOutcome::sent;
      if (*text == "pending" || *text == "sending") outcome = CenterSendOutcome::in_progress;
      if (*text == "failed") outcome = CenterSendOutcome::failed;
      return CenterReconciliation{outcome, *text};
    }
  }
  return std::unexpected(AppError(kAiSendPendingCode, kAiSendPendingMessage));
}

platform::Task<std::expected<CenterReconciliation, AppError>> reconcile_center_delivery(
    AppState& state, center::Runtime& runtime, ai::FactRecord fact) {
  // "mailbox:center:abc" yields "abc". A resource without the prefix yields an empty id, which is
  // passed on to the request and lookup below.
  std::string account_id = fact.resource.starts_with(kCenterMailboxResource)
                               ? fact.resource.substr(kCenterMailboxResource.size())
                               : std::string();
  if (!center::is_center_uuid_text(fact.idempotency_uuid)) {
    co_return center_refusal(CenterCode::invalid_argument);
  }
  auto answer = co_await center::center_send_request(
      state, runtime, account_id, center_reconciliation_request(fact.idempotency_uuid));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->offline) co_return center_refusal(CenterCode::network);
  // Looked up after the request has been awaited, so the items are compared with the account as it
  // stands now.
  auto account = center::center_find_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  co_return read_center_reconciliation(answer->data, *account, fact.idempotency_uuid);
}

}  // namespace kiv::app

#pragma GCC diagnostic pop
