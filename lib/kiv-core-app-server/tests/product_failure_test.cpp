/*
 * Pins the texts and the JSON error forms that a product failure turns into. A `ProductFailure` is
 * built with `of` or, where it carries more than its kind, with a named factory; `failure_text`
 * words it, and the error builders put that text as `reason` into the data of an `RpcError`. The
 * comparisons are on exact strings, so a changed word, key or key order fails here.
 */
#include "kiv-core-app-server/product_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "kiv-core-app-server/envelope.h"

namespace kiv::core {
namespace {

TEST(ProductFailure, Texts) {
  using K = ProductFailureKind;
  struct Case {
    ProductFailure failure;
    std::string text;
  };
  // `retry_safe` is part of the text for ServerError and RateLimited. InvalidRequest and Forbidden
  // leave it out, even when it is true, as the Forbidden case shows.
  const std::vector<Case> cases = {
      {ProductFailure::pack_rejected(PackError::InvalidBudget),
       "product pack rejected: InvalidBudget"},
      {ProductFailure::pack_rejected(PackError::ProfileMismatch),
       "product pack rejected: ProfileMismatch"},
      {ProductFailure::of(K::EmbeddingUnsupported), "embedding contract unsupported"},
      {ProductFailure::of(K::OutsideScope), "target resource outside session scope"},
      {ProductFailure::of(K::StaleEpoch), "stale scope epoch; late result dropped"},
      {ProductFailure::of(K::Cancelled), "product call cancelled"},
      {ProductFailure::of(K::BudgetExceeded), "product request budget exceeded"},
      {ProductFailure::of(K::RoundLimitReached), "tool session round limit reached"},
      {ProductFailure::of(K::ToolDispatchFailed), "domain tool dispatch failed"},
      {ProductFailure::of(K::ToolNotGranted),
       "domain tool is ungranted or arguments violate schema"},
      {ProductFailure::transport_rejected({ProviderFailureKind::ServerError, false}),
       "managed transport rejected: ServerError { retry_safe: false }"},
      {ProductFailure::transport_rejected({ProviderFailureKind::RateLimited, true}),
       "managed transport rejected: RateLimited { retry_safe: true }"},
      {ProductFailure::transport_rejected({ProviderFailureKind::InvalidRequest, false}),
       "managed transport rejected: InvalidRequest"},
      {ProductFailure::transport_rejected({ProviderFailureKind::Forbidden, true}),
       "managed transport rejected: Forbidden"},
      {ProductFailure::of(K::TransportBridgeFailed), "managed transport bridge failed"},
      {ProductFailure::completion_unconfirmed("ref-1"), "managed completion unconfirmed"},
      {ProductFailure::of(K::StructuredOutputViolated), "structured output contract violated"},
      {ProductFailure::of(K::AuthRefreshLimit), "auth refresh limit reached"},
      {ProductFailure::of(K::OutputBudgetExceeded), "product generation exceeded output budget"},
      {ProductFailure::of(K::InvalidProviderResponse), "invalid provider response"},
  };
  for (const auto& c : cases) {
    std::string text = failure_text(c.failure);
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(text.ends_with('.'));
    // Plain `char` may be signed. Without the cast a UTF-8 byte such as 0xE2 would compare as -30,
    // pass as less than 0x80 and hide a non-ASCII text.
    for (char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << text;
  }
  // Code that holds a bare `PackError` and code that has wrapped it in a `ProductFailure` must end
  // up with the same words.
  EXPECT_EQ(pack_error_text(PackError::InvalidBudget),
            failure_text(ProductFailure::pack_rejected(PackError::InvalidBudget)));
}

TEST(ProductFailure, ProviderReasonWords) {
  EXPECT_EQ(provider_failure_kind("insufficient_balance"),
            ProviderFailureKind::InsufficientBalance);
  EXPECT_EQ(provider_failure_kind("origin_violation"), ProviderFailureKind::OriginViolation);
  // The lookup takes the lower-case wire words with underscores. The enumerator's own spelling is
  // not one of them, and an unknown or empty word gives no kind instead of a default.
  EXPECT_FALSE(provider_failure_kind("Forbidden").has_value());
  EXPECT_FALSE(provider_failure_kind("").has_value());
}

TEST(ProductFailure, WireForms) {
  json::Value audit = json::Value::parse(R"([{"kind":"x"}])");
  // This case goes through `encode`, so it checks the envelope as well: the two `nullopt` fields
  // leave no key behind, and the members of `data` come out sorted, with `request_ref` between
  // `reason` and `state`.
  Response unconfirmed{RequestId::number(4), std::nullopt,
                       product_call_error(ProductFailure::completion_unconfirmed("R"), audit),
                       std::nullopt};
  EXPECT_EQ(encode(unconfirmed),
            R"({"id":4,"error":{"code":-32602,"message":"invalid params","data":{"audit":)"
            R"([{"kind":"x"}],"reason":"managed completion unconfirmed","request_ref":"R",)"
            R"("state":"pending_unknown"}}})");

  // `state` follows from the kind of failure: an unconfirmed completion gives "pending_unknown", a
  // cancelled call "cancelled", and the exceeded budget below "rejected". An empty audit is still
  // written, as [].
  RpcError cancelled =
      product_call_error(ProductFailure::of(ProductFailureKind::Cancelled), json::Value::array());
  EXPECT_EQ(json::write_sorted_compact(*cancelled.data),
            R"({"audit":[],"reason":"product call cancelled","state":"cancelled"})");
  RpcError budget = product_call_error(ProductFailure::of(ProductFailureKind::BudgetExceeded),
                                       json::Value::array());
  EXPECT_EQ((*budget.data)["state"], "rejected");
  // The reference belongs to the unconfirmed completion. For this failure the key is absent, not
  // null, so a reader can test for its presence.
  EXPECT_FALSE(budget.data->contains("request_ref"));

  // A refusal starts from a plain text instead of a `ProductFailure`, yet gives the same three
  // members, so the host can read both alike.
  RpcError refusal = product_call_refusal("session is not open", json::Value::array());
  EXPECT_EQ(json::write_sorted_compact(*refusal.data),
            R"({"audit":[],"reason":"session is not open","state":"rejected"})");

  // An error on opening a session carries the reason alone: no audit and no state, unlike the
  // errors of a product call.
  RpcError open = session_open_error(ProductFailure::of(ProductFailureKind::OutsideScope));
  EXPECT_EQ(open.code, -32602);
  EXPECT_EQ(open.message, "invalid params");
  EXPECT_EQ(json::write_sorted_compact(*open.data),
            R"({"reason":"target resource outside session scope"})");
}

}  // namespace
}  // namespace kiv::core
