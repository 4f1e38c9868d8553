/*
 * Turns the failure values of the session and turn code into the texts, states and errors the host
 * receives, and turns the host's reason words back into provider kinds. The enums serve as indexes
 * into fixed tables, so table order and enum order have to agree. A failed product call passes
 * through `failure_text` and `failure_state` into one data object with its audit, while a refused
 * session open carries just the text.
 */
#include "kiv-core-app-server/product_failure.h"

#include <array>
#include <optional>
#include <utility>

namespace kiv::core {

namespace {

// Indexed by PackError: InvalidPack has the value 6 and finds the seventh name. A new enumerator
// needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 8> kPackErrorNames = {
    "InvalidOverlay",  "OverlayTooLarge", "OutputConflict", "InvalidBudget",
    "ContextTooLarge", "PromptTooLarge",  "InvalidPack",    "ProfileMismatch",
};

constexpr std::array<std::string_view, 8> kProviderNames = {
    "AuthExpired", "Forbidden",    "InsufficientBalance", "RateLimited",
    "ServerError", "Disconnected", "OriginViolation",     "InvalidRequest",
};

// Parallel to the names above and read in the other direction: "rate_limited" stands at index 3,
// which is cast back to RateLimited. An entry out of place would yield a wrong kind, not an error.
constexpr std::array<std::string_view, 8> kProviderReasons = {
    "auth_expired", "forbidden",    "insufficient_balance", "rate_limited",
    "server_error", "disconnected", "origin_violation",     "invalid_request",
};

// Indexed by ProductFailureKind. The entry for TransportRejected, at index 9, is a prefix and ends
// in a space because the provider's text is appended to it.
constexpr std::array<std::string_view, 16> kFailureTexts = {
    "",  // PackRejected: the pack error's text
    "embedding contract unsupported",
    "target resource outside session scope",
    "stale scope epoch; late result dropped",
    "product call cancelled",
    "product request budget exceeded",
    "tool session round limit reached",
    "domain tool dispatch failed",
    "domain tool is ungranted or arguments violate schema",
    "managed transport rejected: ",
    "managed transport bridge failed",
    "managed completion unconfirmed",
    "structured output contract violated",
    "auth refresh limit reached",
    "product generation exceeded output budget",
    "invalid provider response",
};

json::Value failure_data(json::Value audit, std::string reason,
                         std::optional<std::string> request_ref, std::string_view state) {
  json::Value data = json::Value::object();
  data["audit"] = std::move(audit);
  data["reason"] = std::move(reason);
  // The member is left out when there is no reference, not written as null.
  if (request_ref) data["request_ref"] = std::move(*request_ref);
  data["state"] = std::string(state);
  return data;
}

RpcError with_data(json::Value data) {
  // Borrows the envelope's invalid-params error; the empty reason does not matter, because the
  // data is replaced as a whole on the next line.
  RpcError error = invalid_params_error("");
  error.data = std::move(data);
  return error;
}

}  // namespace

std::string_view pack_error_name(PackError error) { return kPackErrorNames[size_t(error)]; }

std::string pack_error_text(PackError error) {
  return "product pack rejected: " + std::string(pack_error_name(error));
}

std::string provider_failure_text(const ProviderFailure& failure) {
  std::string text(kProviderNames[size_t(failure.kind)]);
  // These two kinds print their flag even when it is false, as in "RateLimited { retry_safe: false
  // }"; for other kinds the flag is ignored.
  if (failure.kind == ProviderFailureKind::RateLimited ||
      failure.kind == ProviderFailureKind::ServerError)
    text += failure.retry_safe ? " { retry_safe: true }" : " { retry_safe: false }";
  return text;
}

std::optional<ProviderFailureKind> provider_failure_kind(std::string_view reason) {
  for (size_t i = 0; i < kProviderReasons.size(); ++i)
    if (kProviderReasons[i] == reason) return ProviderFailureKind(i);
  return std::nullopt;
}

std::string failure_text(const ProductFailure& failure) {
  switch (failure.kind) {
    case ProductFailureKind::PackRejected:
      return pack_error_text(failure.pack_error);
    case ProductFailureKind::TransportRejected:
      // A rate limit that is safe to retry reads "managed transport rejected: RateLimited {
      // retry_safe: true }".
      return std::string(kFailureTexts[size_t(failure.kind)]) +
             provider_failure_text(failure.provider);
    default:
      return std::string(kFailureTexts[size_t(failure.kind)]);
  }
}

std::string_view failure_state(const ProductFailure& failure) {
  if (failure.kind == ProductFailureKind::CompletionUnconfirmed) return "pending_unknown";
  if (failure.kind == ProductFailureKind::Cancelled) return "cancelled";
  return "rejected";
}

RpcError product_call_error(const ProductFailure& failure, json::Value audit) {
  std::optional<std::string> ref;
  // Filtering by kind keeps a reference left in another kind of failure from reaching the host.
  if (failure.kind == ProductFailureKind::CompletionUnconfirmed) ref = failure.request_ref;
  return with_data(failure_data(std::move(audit), failure_text(failure), std::move(ref),
                                failure_state(failure)));
}

RpcError product_call_refusal(std::string_view reason, json::Value audit) {
  return with_data(failure_data(std::move(audit), std::string(reason), std::nullopt, "rejected"));
}

RpcError session_open_error(const ProductFailure& failure) {
  return invalid_params_error(failure_text(failure));
}

}  // namespace kiv::core
