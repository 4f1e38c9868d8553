// The call context of the AI benches: the user's own key for an
// OpenAI-compatible provider on a loopback port, one model, JSON replies.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "mail-ai/corehost/session.h"

namespace kiv::ai::bench {

inline AiCallContext loopback_call_context(int port, std::shared_ptr<CorePackage> package,
                                           Scope scope, std::string operation) {
  AiCallContext context;
  context.host_config.authorization = "byok";
  context.host_config.origin = "http://127.0.0.1:" + std::to_string(port);
  context.host_config.base_path = "/v1";
  context.host_config.api_key = "sk-bench";
  context.host_config.package = std::move(package);
  context.protocol = "openai_chat";
  context.model = "bench-model";
  context.response_mode = "json";
  context.scope = std::move(scope);
  context.operation = std::move(operation);
  return context;
}

}  // namespace kiv::ai::bench
