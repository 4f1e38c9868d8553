/*
 * Serves the notification commands by passing candidates and the strictness setting to the AI
 * hooks and turning the results into JSON. The hooks hold the strictness in force, and the store
 * keeps a copy as a JSON string. Only the set command changes either one, and it puts the hooks
 * back if the store cannot follow.
 */
#include "app/commands/notify.h"

#include "app/redact.h"
#include "app/sync/notifications.h"
#include "base/json.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

// A lock that cannot be taken and a failed write both give false, since the caller undoes the
// change either way.
bool store_strictness(AppState& state, ai::NotifyStrictness strictness) {
  std::string stored;
  json::append_string(stored, ai::notify_strictness_name(strictness));
  auto guard = state.store.lock();
  if (!guard) return false;
  return store::store_put_setting(**guard, kNotifyStrictnessKey, stored).has_value();
}

}  // namespace

namespace commands {

Envelope ai_notify_filter(AppState& state, std::vector<ai::NotifyCandidate> candidates,
                          std::optional<ai::NotifyStrictness> strictness) {
  // A strictness given by the caller applies to this call alone; without one the hooks' current
  // value is used.
  if (!strictness) {
    auto current = state.ai_hooks->get_notify_strictness();
    if (!current) return Envelope::failure(redacted(current.error()));
    strictness = *current;
  }
  auto decisions = state.ai_hooks->notification_decisions_hook(std::move(candidates), *strictness);
  json::Value data = json::Value::array();
  for (const ai::NotifyDecision& d : decisions) data.push_back(sync::notify_decision_to_json(d));
  return Envelope::success(std::move(data));
}

Envelope ai_notify_strictness_get(AppState& state) {
  auto current = state.ai_hooks->get_notify_strictness();
  if (!current) return Envelope::failure(redacted(current.error()));
  return Envelope::success(sync::notify_strictness_to_json(*current));
}

Envelope ai_notify_strictness_set(AppState& state, ai::NotifyStrictness strictness) {
  ai::AiHooks& hooks = *state.ai_hooks;
  // Read before the change, as it is the value to return to. If "all" is in force, "smart" is set
  // and the write fails, "all" is set again and the reply is still a STORAGE failure.
  auto previous = hooks.get_notify_strictness();
  if (!previous) return Envelope::failure(redacted(previous.error()));
  if (auto set = hooks.set_notify_strictness(strictness); !set)
    return Envelope::failure(redacted(set.error()));
  // The back end may hold another value than the one asked for.
  auto current = hooks.get_notify_strictness();
  if (!current) return Envelope::failure(redacted(current.error()));
  if (store_strictness(state, *current))
    return Envelope::success(sync::notify_strictness_to_json(*current));
  // Memory and store stay in step: the previous value goes back.
  if (auto undo = hooks.set_notify_strictness(*previous); !undo)
    return Envelope::failure(redacted(undo.error()));
  return Envelope::failure(redact_app_error(AppError("STORAGE", kNotifySettingsFailed)));
}

}  // namespace commands

std::expected<ai::NotifyStrictness, std::string> ArgReader<ai::NotifyStrictness>::read(
    const json::Value& v) {
  using Names = Choice<"NotifyStrictness", "all", "smart", "contactsOnly">;
  auto choice = ArgReader<Names>::read(v);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // Dereferenced without a check: the choice above lets only its three names through, so
  // notify_strictness_from_name must know each of them. A name added to one list belongs in the
  // other too.
  return *ai::notify_strictness_from_name(choice->value());
}

std::expected<ai::NotifyCandidate, std::string> ArgReader<ai::NotifyCandidate>::read(
    const json::Value& v) {
  return sync::read_notify_candidate(v);
}

}  // namespace kiv::app
