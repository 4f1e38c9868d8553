// The three product calls ("text/complete", "structured/complete",
// "tool/session"): params checked, the session found, capabilities checked,
// the turn run, and exactly one reply with the outcome and the audit list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-app-server/contract_records.h"
#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/product_context.h"
#include "kiv-core-model/wire_records.h"
#include "kiv-core-runtime/model_history.h"
#include "kiv-core-runtime/session.h"
#include "kiv-core-runtime/turn_runner.h"

namespace kiv::runtime {

using Budget = model::Budget;

struct ProductCallParams {
  std::string session_id;
  core::ProductScope scope;
  std::string source;
  std::string content;
  std::optional<std::string> overlay;
  Budget budget;
};

// An object of exactly the four members, or an array of four integers.
std::expected<Budget, json::JsonError> deserialize_budget(const json::Value& value);

// Every member at least 1, reserved ≥ max output, reserved < context,
// context at most 2^20.
bool budget_is_valid(const Budget& budget);

std::expected<ProductCallParams, json::JsonError> read_product_call_params(
    const json::Value& value);

json::Value serialize_tool_call_list(const std::vector<ToolUse>& tools);
json::Value serialize_product_call_audit(const std::vector<AuditEntry>& entries);

// The Response of one call: a result or the failure with its audit list.
core::Response run_product_call(core::ProductContext& context, SessionTable& sessions,
                                const core::Request& request);

}  // namespace kiv::runtime
