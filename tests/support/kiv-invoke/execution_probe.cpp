#include "tests/support/kiv-invoke/execution_probe.h"

#include "mail-ai/execution_registry.h"
#include "mail-ai/hooks.h"

namespace kiv::invoke {

json::Value ExecutionProbe::answer(std::string_view what) {
  auto vendor = std::dynamic_pointer_cast<ai::VendorHooks>(hooks_);
  if (!vendor) return json::Value{{"error", {{"code", "NO_BACK_END"}, {"message", ""}}}};
  const auto& runtime = vendor->execution();
  if (what == "open") {
    auto created = ai::create_execution_context(runtime, "operation:probe", {});
    if (!created) {
      return json::Value{
          {"error", {{"code", created.error().code}, {"message", created.error().message}}}};
    }
    held_.push_back(*created);
    return json::Value{{"operationId", (*created)->operation_id()},
                       {"principal", (*created)->scope.principal},
                       {"epoch", (*created)->scope.epoch}};
  }
  json::Value cancelled = json::Value::array();
  for (const auto& context : held_) cancelled.push_back(context->cancelled->load());
  return json::Value{{"epoch", runtime->registry.epoch.load()}, {"cancelled", cancelled}};
}

}  // namespace kiv::invoke
