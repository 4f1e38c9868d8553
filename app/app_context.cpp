/*
 * Copies the generated package facts into an AppContext on a thread with a larger stack, and turns
 * a version mismatch, a failed spawn or a missing result into error text.
 */
#include "app/app_context.h"

#include <optional>

#include "app/build_info.h"
#include "app/shell/generated_context.h"
#include "platform/stack_thread.h"

namespace kiv::app {

std::expected<AppContext, std::string> build_app_context() {
  const auto& generated = shell::generated_context();
  // The version stands in both the generated context and build_info.h, and the two must agree.
  if (generated.version != kAppVersion) return std::unexpected("version mismatch");
  return AppContext{std::string(generated.identifier), std::string(generated.product_name),
                    std::string(generated.version)};
}

std::expected<AppContext, std::string> load_app_context() {
  std::optional<std::expected<AppContext, std::string>> built;
  auto thread = platform::StackThread::spawn("app-context", kContextStackBytes,
                                             [&] { built = build_app_context(); });
  if (!thread) return std::unexpected("unable to create thread with 8MiB stack: " + thread.error());
  // The thread writes to this frame's variable, so it must end before the result is read or the
  // function returns.
  thread->join();
  if (!built || !*built) {
    std::string why = built ? built->error() : "no context";
    return std::unexpected("the generated application context failed during creation: " + why);
  }
  return std::move(**built);
}

}  // namespace kiv::app
