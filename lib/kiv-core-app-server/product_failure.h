// The failures the session and turn machinery reports to the host: sixteen
// product failures with fixed texts, the pack errors they may carry, the
// provider rejections the host classifies, and their form on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "kiv-core-app-server/envelope.h"

namespace kiv::core {

// Written by name: "product pack rejected: " followed by the variant's name.
enum class PackError {
  InvalidOverlay,
  OverlayTooLarge,
  OutputConflict,
  InvalidBudget,
  ContextTooLarge,
  PromptTooLarge,
  InvalidPack,
  ProfileMismatch,
};

std::string_view pack_error_name(PackError error);
std::string pack_error_text(PackError error);

enum class ProviderFailureKind {
  AuthExpired,
  Forbidden,
  InsufficientBalance,
  RateLimited,  // carries retry_safe
  ServerError,  // carries retry_safe
  Disconnected,
  OriginViolation,
  InvalidRequest,
};

struct ProviderFailure {
  ProviderFailureKind kind = ProviderFailureKind::InvalidRequest;
  // Meaningful for RateLimited and ServerError only; false for the others.
  bool retry_safe = false;
  bool operator==(const ProviderFailure&) const = default;
};

// The debug form: "Forbidden", "RateLimited { retry_safe: true }".
std::string provider_failure_text(const ProviderFailure& failure);

// The host's reason word ("rate_limited", ...) as a kind; nullopt for any
// other text (matching is exact).
std::optional<ProviderFailureKind> provider_failure_kind(std::string_view reason);

enum class ProductFailureKind {
  PackRejected,  // carries a PackError
  EmbeddingUnsupported,
  OutsideScope,
  StaleEpoch,
  Cancelled,
  BudgetExceeded,
  RoundLimitReached,
  ToolDispatchFailed,
  ToolNotGranted,
  TransportRejected,  // carries a ProviderFailure
  TransportBridgeFailed,
  CompletionUnconfirmed,  // carries request_ref
  StructuredOutputViolated,
  AuthRefreshLimit,
  OutputBudgetExceeded,
  InvalidProviderResponse,
};

// A plain value; only the payload of its own kind is meaningful.
struct ProductFailure {
  ProductFailureKind kind = ProductFailureKind::InvalidProviderResponse;
  PackError pack_error = PackError::InvalidPack;
  ProviderFailure provider;
  std::string request_ref;

  static ProductFailure of(ProductFailureKind kind) { return ProductFailure{kind, {}, {}, {}}; }
  static ProductFailure pack_rejected(PackError error) {
    return ProductFailure{ProductFailureKind::PackRejected, error, {}, {}};
  }
  static ProductFailure transport_rejected(ProviderFailure failure) {
    return ProductFailure{
        ProductFailureKind::TransportRejected, PackError::InvalidPack, failure, {}};
  }
  static ProductFailure completion_unconfirmed(std::string request_ref) {
    return ProductFailure{ProductFailureKind::CompletionUnconfirmed,
                          PackError::InvalidPack,
                          {},
                          std::move(request_ref)};
  }
  bool operator==(const ProductFailure&) const = default;
};

// The failure's fixed text; never fails.
std::string failure_text(const ProductFailure& failure);

// "pending_unknown" for CompletionUnconfirmed, "cancelled" for Cancelled,
// "rejected" for every other failure.
std::string_view failure_state(const ProductFailure& failure);

// The error of a failed product call: data {"audit", "reason",
// "request_ref" (CompletionUnconfirmed only), "state"}.
RpcError product_call_error(const ProductFailure& failure, json::Value audit);

// The product-call handler's own refusals that are no ProductFailure (a
// malformed call, a session that is not open, a missing capability): the
// same data with state "rejected" and no request_ref.
RpcError product_call_refusal(std::string_view reason, json::Value audit);

// A refused "session/open": data holds only the failure's "reason".
RpcError session_open_error(const ProductFailure& failure);

}  // namespace kiv::core
