#include "app/ai/settings/host_task.h"

#include <functional>
#include <memory>
#include <utility>

#include "app/ai/settings/pending_types.h"
#include "app/redact.h"
#include "base/json.h"
#include "base/text.h"
#include "kiv-core-keyring/blocking_executor.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
namespace {

using ProbeOutcome = std::expected<ai::ConnectionTestResult, ai::AiError>;

json::Value probe_json(const ai::ConnectionTestResult& result) {
  json::Value data = json::Value::object();
  data["ok"] = result.ok;
  data["latencyMs"] = result.latency_ms;
  // Providers echo keys in their error texts, and this one rides in a
  // success envelope.
  data["detail"] = redact_error_text(result.detail);
  return data;
}

}  // namespace

std::expected<ai::ModelSlot, std::string> ArgReader<ai::ModelSlot>::read(const json::Value& v) {
  auto choice = ArgReader<pending::ModelSlot>::read(v);
  if (!choice) return std::unexpected(std::move(choice.error()));
  return static_cast<ai::ModelSlot>(choice->index);
}

std::expected<mail::SlotConfig, std::string> ArgReader<mail::SlotConfig>::read(
    const json::Value& v) {
  auto read = json::read_record(v, "SlotConfig", mail::read_slot_config, json::Unknown::ignore);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

namespace commands {

platform::Task<Envelope> ai_secret_set(AppState& state, ai::ModelSlot slot,
                                       BoundedText<kMaxProviderIdBytes> providerId,
                                       BoundedText<kMaxProviderSecretBytes> secret) {
  const std::string provider(text::trim(providerId.value));
  if (provider.empty())
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kProviderRequired));
  auto stored = state.ai_hooks->set_provider_secret(slot, provider, secret.value);
  if (!stored) co_return Envelope::failure(redacted(stored.error()));
  co_return Envelope::none();
}

platform::Task<Envelope> ai_test_connection(AppState& state, ai::ModelSlot slot,
                                            mail::SlotConfig cfg) {
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<ProbeOutcome()> job = [hooks, slot, cfg = std::move(cfg)]() mutable {
    return hooks->test_ai_connection(slot, std::move(cfg));
  };
  ProbeOutcome outcome =
      co_await keyring::await_blocking<ProbeOutcome>(*state.blocking, std::move(job));
  if (!outcome) co_return Envelope::failure(redacted(outcome.error()));
  co_return Envelope::success(probe_json(*outcome));
}

}  // namespace commands
}  // namespace kiv::app
