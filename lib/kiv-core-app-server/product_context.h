// The state every request works against: the core's own binding and pack,
// the host bridge, the session runtime and the lifecycle state that gates
// the methods the loop serves itself.
//
// The session runtime (sessions, product calls) plugs in through
// `SessionRuntime`; the core's entry installs it before the loop starts:
//   auto context = build_mail_core_binding();
//   (*context)->runtime = make_my_runtime(*context);   // shared_ptr<SessionRuntime>
// Without one, session methods and product calls are refused with
// "product execution is not enabled in this build".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/host_rpc.h"
#include "kiv-core-app-server/product_host.h"
#include "kiv-core-app-server/product_pack.h"

namespace kiv::core {

enum class ProductContextState { AwaitingInitialize, Ready, Closed, ShutDown };

struct ProductContext;

// The reply of the gate: a result or a refusal; `stop` ends the loop after
// the reply is written.
struct GateOutcome {
  std::variant<json::Value, RpcError> answer;
  bool stop = false;
};

// Hands a product call's one Response to the loop, which writes it as it
// stands (trace included). Callable from any thread; a reply sent after the
// loop ended is dropped.
using WorkerReply = std::function<void(Response)>;

// What the session runtime provides to the loop. Lock order: the
// product-context state lock, then the session table's lock, then the
// CallbackRegistry's.
class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;

  // "session/open", "session/close", "session/cancel", on the loop thread
  // with the state lock held (the state is Ready).
  virtual GateOutcome handle_session_method(ProductContext& context, std::string_view method,
                                            const std::optional<json::Value>& params) = 0;

  // The body of one "product-contract" worker thread ("text/complete",
  // "structured/complete", "tool/session"); must call `reply` exactly once.
  virtual void handle_product_call(std::shared_ptr<ProductContext> context, Request request,
                                   WorkerReply reply) = 0;

  // The loop's check before it writes one of the core's own requests: under
  // the session table's lock, when `session_id` names a session whose
  // cancel flag is clear and whose scope epoch equals `epoch`, run `record`
  // (which takes the CallbackRegistry's lock) and return true.
  virtual bool with_open_session(std::string_view session_id, uint64_t epoch,
                                 const std::function<void()>& record) = 0;
};

struct ProductContext {
  ProductBinding binding;
  ProductPack pack;
  ProductProfile profile = ProductProfile::mail;
  bool text_capability = true;
  bool domain_tool_capability = true;

  // The host bridge: one HostRpc and registry, and the two hosts every
  // session receives (provider transport, tool dispatch).
  std::shared_ptr<HostRpc> host_rpc;
  std::shared_ptr<CallbackRegistry> callbacks;
  std::shared_ptr<ProductHost> transport_host;
  std::shared_ptr<ProductHost> tool_host;

  // Set once before the loop starts; read-only afterwards.
  std::shared_ptr<SessionRuntime> runtime;

  std::mutex state_lock;
  ProductContextState state = ProductContextState::AwaitingInitialize;
  // Set when a handler failed while holding the state lock; every later
  // request is refused with "product context unavailable".
  bool poisoned = false;
};

// Builds the mail pack, the core's own binding and the context.
std::expected<std::shared_ptr<ProductContext>, PackError> build_mail_core_binding();

// Whether the context ended Closed (the core then exits with a failure);
// "product context unavailable" when the state lock was poisoned.
std::expected<bool, std::string> product_context_is_closed(ProductContext& context);

// The state as the loop reads it to route a product call; nullopt when the
// lock was poisoned.
std::optional<ProductContextState> product_context_state(ProductContext& context);

// Every request the loop does not hand to a product-call worker.
GateOutcome product_context_gate(ProductContext& context, std::string_view method,
                                 const std::optional<json::Value>& params);

const std::vector<std::string>& product_contract_methods();

// The refusal of a method this build does not serve.
inline constexpr std::string_view kExecutionNotEnabled =
    "product execution is not enabled in this build";

// Whether a method is a product call (run by a worker while Ready).
bool is_product_call(std::string_view method);

bool has_product_core_binding(const json::Value& params);

}  // namespace kiv::core
