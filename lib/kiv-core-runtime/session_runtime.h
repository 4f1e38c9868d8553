// The session runtime the RPC loop calls: the session methods on the loop
// thread, product calls on their worker threads, and the open-session
// check before the loop writes one of the core's own requests.
#pragma once

#include <memory>

#include "kiv-core-app-server/product_context.h"
#include "kiv-core-runtime/session.h"
#include "kiv-core-runtime/token_estimator.h"

namespace kiv::runtime {

class ProductRuntime final : public core::SessionRuntime {
 public:
  core::GateOutcome handle_session_method(core::ProductContext& context, std::string_view method,
                                          const std::optional<json::Value>& params) override;
  void handle_product_call(std::shared_ptr<core::ProductContext> context, core::Request request,
                           core::WorkerReply reply) override;
  bool with_open_session(std::string_view session_id, std::uint64_t epoch,
                         const std::function<void()>& record) override;

  SessionTable& sessions() { return sessions_; }

 private:
  core::GateOutcome open_session(core::ProductContext& context,
                                 const std::optional<json::Value>& params);
  core::GateOutcome close_session(core::ProductContext& context, std::string_view method,
                                  const std::optional<json::Value>& params);

  SessionTable sessions_;
};

// Installs the runtime in the context; called once before the loop starts.
void install_product_runtime(core::ProductContext& context);

}  // namespace kiv::runtime
