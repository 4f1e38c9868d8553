/*
 * Answers whether AI is available and what the managed service reports, as envelopes. The status
 * command awaits the back end, returns a redacted failure if that fails, and otherwise passes the
 * result through the JSON conversion. That conversion shares its disclosure writer with the voice
 * commands, so both show data policies in the same shape.
 */
#include "app/ai/managed/managed.h"

#include "app/ai/managed/voice.h"
#include "app/redact.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
json::Value managed_status_to_json(const ai::ManagedStatus& status) {
  json::Value models = json::Value::array();
  for (const auto& m : status.models) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    // Called between "id" and "name" because members are assigned in their output order; moving
    // the call would move "dataPolicy".
    write_provider_disclosures_field(v, "dataPolicy", m.data_policy);
    v["name"] = m.name;
    v["supportsTools"] = m.supports_tools;
    v["maxInputTokens"] = m.max_input_tokens;
    v["maxOutputTokens"] = m.max_output_tokens;
    v["inputRate"] = m.input_rate;
    v["outputRate"] = m.output_rate;
    v["cacheReadRate"] = m.cache_read_rate;
    v["cacheWriteRate"] = m.cache_write_rate;
    models.push_back(std::move(v));
  }
  json::Value buckets = json::Value::array();
  for (const auto& b : status.buckets) {
    json::Value v = json::Value::object();
    v["expiresAt"] = b.expires_at;
    v["remainingMicro"] = b.remaining_micro;
    buckets.push_back(std::move(v));
  }
  json::Value grants = json::Value::array();
  for (const auto& g : status.next_grants) {
    json::Value v = json::Value::object();
    v["at"] = g.at;
    v["creditsMicro"] = g.credits_micro;
    grants.push_back(std::move(v));
  }
  // The three lists are complete by now and are moved in after the scalar members, so each is left
  // empty here and must not be read again.
  json::Value v = json::Value::object();
  v["enabled"] = status.enabled;
  v["availableMicro"] = status.available_micro;
  v["reservedMicro"] = status.reserved_micro;
  v["debtMicro"] = status.debt_micro;
  v["models"] = std::move(models);
  v["buckets"] = std::move(buckets);
  v["nextGrants"] = std::move(grants);
  return v;
}

namespace commands {

// Nothing is awaited, so the hooks are used straight from the state without a copy of the pointer.
platform::Task<Envelope> ai_available(AppState& state) {
  co_return Envelope::success(state.ai_hooks->is_ai_available());
}

platform::Task<Envelope> ai_managed_status(AppState& state) {
  // This copy lives in the coroutine frame and keeps the hooks alive while the call below is
  // suspended, even if the state's pointer changes meanwhile.
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto status = co_await hooks->get_managed_status();
  if (!status) co_return Envelope::failure(redacted(status.error()));
  co_return Envelope::success(managed_status_to_json(*status));
}

}  // namespace commands
}  // namespace kiv::app
