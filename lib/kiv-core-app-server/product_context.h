// The state every request works against: the core's own binding and pack,
// and the lifecycle state that gates the methods the loop serves itself.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/product_pack.h"

namespace kiv::core {

enum class ProductContextState { AwaitingInitialize, Ready, Closed, ShutDown };

struct ProductContext {
  ProductBinding binding;
  ProductPack pack;
  bool text_capability = true;
  bool domain_tool_capability = true;

  std::mutex state_lock;
  ProductContextState state = ProductContextState::AwaitingInitialize;
};

// Builds the mail pack, the core's own binding and the context.
std::expected<std::shared_ptr<ProductContext>, PackError> build_mail_core_binding();

// Whether the context ended Closed (the core then exits with a failure).
bool product_context_is_closed(ProductContext& context);

// The reply of the gate: a result or a refusal; `stop` ends the loop after
// the reply is written.
struct GateOutcome {
  std::variant<json::Value, RpcError> answer;
  bool stop = false;
};

// Every request the loop does not hand to a product-call worker.
GateOutcome product_context_gate(ProductContext& context, std::string_view method,
                                 const std::optional<json::Value>& params);

const std::vector<std::string>& product_contract_methods();

// Whether a method is a product call (run by a worker while Ready).
bool is_product_call(std::string_view method);

bool has_product_core_binding(const json::Value& params);

}  // namespace kiv::core
