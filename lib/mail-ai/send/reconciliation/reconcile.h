// Reconciliation of a managed model request whose outcome was never
// confirmed: the managed service is asked once about that one request (by
// the UUID it knows it under), and its answer is kept in the fact's
// `reconciliation` and handed back. The request itself is never sent again,
// and the fact's state is never changed here.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/ai_error.h"
#include "mail-ai/corehost/journal.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

struct ExecutionRuntime;

inline constexpr std::string_view kManagedRequestsPath = "/api/v1/products/managed/requests/";
inline constexpr std::string_view kReconcilePendingCode = "AI_RECONCILE_PENDING";
inline constexpr std::string_view kReconcilePendingMessage =
    "服务端结果仍未确认；请稍后查询，勿重发";

// The first fact of the listing whose `request_ref` is `reference`, if it
// is a managed model request with a request UUID; the refusal otherwise.
std::expected<FactRecord, AiError> find_owned_request(const json::Value& listing,
                                                      std::string_view reference);

// "mailbox:" + id binds the execution to that one id (also an empty one);
// any other resource binds none.
std::vector<std::string> reconcile_mailbox_binding(std::string_view resource);

// The origin without trailing "/", the path, the UUID and "?product_key=mail".
std::string managed_request_url(std::string_view origin, std::string_view request_uuid);

// The five-member reconciliation object of an answer about `request_uuid`
// (lower-case hyphenated), or the refusal of the answer.
std::expected<json::Value, AiError> read_reconciliation_answer(std::string_view body,
                                                               std::string_view request_uuid);

// Finds the current principal's managed model request under `reference`,
// asks the account service once with the signed-in session's token (no
// retry, no refresh), and stores the answer in the fact.
platform::Task<std::expected<json::Value, AiError>> reconcile_ai_execution(
    std::shared_ptr<ExecutionRuntime> runtime, std::string reference);

}  // namespace kiv::ai
