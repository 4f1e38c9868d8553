// What a test sees of the AI back end's execution registry through
// kiv-invoke: {"id": N, "probe": "open"} creates and holds one execution
// context, {"id": N, "probe": "look"} reads the epoch and the held
// contexts, {"id": N, "probe": "journal"} reads the journal connection's
// settings, {"id": N, "probe": "privacy"} lists the privacy log's entries,
// {"id": N, "probe": "decide <SendRequest JSON>"} runs the send decision.
// Each is answered with {"id": N, "probe": {…}}.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/ai_hooks.h"
#include "mail-ai/corehost/execution.h"

namespace kiv::invoke {

class ExecutionProbe {
 public:
  explicit ExecutionProbe(std::shared_ptr<ai::AiHooks> hooks) : hooks_(std::move(hooks)) {}

  // "open": {"operationId", "principal", "epoch"} of the new context, or
  // {"error": {"code", "message"}}. "look": {"epoch", "cancelled": [one
  // flag per held context, oldest first]}. "journal": {"synchronous": the
  // journal connection's PRAGMA synchronous}.
  json::Value answer(std::string_view what);

 private:
  std::shared_ptr<ai::AiHooks> hooks_;
  std::vector<std::shared_ptr<ai::ExecutionContext>> held_;
};

}  // namespace kiv::invoke
