#include "app/ai/send/reconcile.h"

#include "app/ai/send/center_delivery.h"
#include "app/center/transport.h"
#include "app/redact.h"
#include "base/json.h"
#include "base/uuid.h"
#include "mail-ai/ai_hooks.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app::commands {
namespace {

constexpr std::string_view kCenterReferencePrefix = "center-";

ai::DeliveryOutcome delivery_outcome(CenterSendOutcome outcome) {
  switch (outcome) {
    case CenterSendOutcome::sent:
      return ai::DeliveryOutcome::delivered;
    case CenterSendOutcome::in_progress:
      return ai::DeliveryOutcome::queued;
    case CenterSendOutcome::failed:
      return ai::DeliveryOutcome::failed;
    case CenterSendOutcome::unknown:
      break;
  }
  return ai::DeliveryOutcome::unknown;
}

// The first listed "center" fact of the reference: its resource and its
// idempotency id, the two members the mail-center query reads.
std::optional<ai::FactRecord> center_fact(const json::Value& listing, std::string_view reference) {
  if (!listing.is_array()) return std::nullopt;
  for (const auto& element : listing) {
    if (!element.is_object() || element.empty()) continue;
    const std::string* kind = json::find_string(element, "kind");
    const std::string* ref = json::find_string(element, "request_ref");
    if (!kind || *kind != "center" || !ref || *ref != reference) continue;
    ai::FactRecord fact;
    fact.request_ref = *ref;
    fact.resource = json::string_or(element, "resource");
    fact.idempotency_uuid = json::string_or(element, "idempotency_uuid");
    return fact;
  }
  return std::nullopt;
}

// Asked of the mail center, booked through the send-scope validation; a
// cached answer never counts.
platform::Task<Envelope> reconcile_center_reference(AppState& state, center::Runtime& runtime,
                                                    std::string reference) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto listing = hooks->list_execution_facts("");
  if (!listing) co_return Envelope::failure(redacted(listing.error()));
  std::optional<ai::FactRecord> fact = center_fact(*listing, reference);
  if (!fact) co_return Envelope::failure(AppError("AI_SCOPE_DENIED", "Unknown owned delivery"));
  if (!fact->resource.starts_with(kCenterMailboxResource) || !uuid::parse(fact->idempotency_uuid)) {
    co_return Envelope::failure(center::center_error(center::CenterCode::invalid_argument));
  }
  auto found = co_await reconcile_center_delivery(state, runtime, std::move(*fact));
  if (!found) co_return Envelope::failure(std::move(found.error()));
  if (auto booked = hooks->validate_send_scope(reference, delivery_outcome(found->outcome));
      !booked) {
    co_return Envelope::failure(redacted(booked.error()));
  }
  json::Value reply = json::Value::object();
  reply["reference"] = std::move(reference);
  reply["state"] = std::move(found->status);
  co_return Envelope::success(std::move(reply));
}

}  // namespace

platform::Task<Envelope> ai_execution_reconcile(AppState& state, std::string reference,
                                                center::Runtime& runtime) {
  if (reference.starts_with(kCenterReferencePrefix)) {
    co_return co_await reconcile_center_reference(state, runtime, std::move(reference));
  }
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto answer = co_await hooks->reconcile_ai_execution(std::move(reference));
  if (!answer) co_return Envelope::failure(redacted(answer.error()));
  co_return Envelope::success(std::move(*answer));
}

}  // namespace kiv::app::commands
