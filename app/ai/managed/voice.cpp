/*
 * Runs voice dictation through the AI back end and writes data disclosures as JSON. A dictation is
 * started and finished in two separate commands linked only by the caller's id; no state is held
 * here between them. Each command awaits the back end and turns an error into a redacted failure.
 */
#include "app/ai/managed/voice.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "app/redact.h"

namespace kiv::app {

void write_provider_disclosures_field(json::Value& object, std::string_view name,
                                      const std::vector<ai::MailDataDisclosure>& disclosures) {
  json::Value list = json::Value::array();
  for (const auto& d : disclosures) {
    json::Value item = json::Value::object();
    item["reviewId"] = d.review_id;
    item["provider"] = d.provider;
    item["termsUrl"] = d.terms_url;
    item["retention"] = d.retention;
    item["deletion"] = d.deletion;
    item["processingRegion"] = d.processing_region;
    list.push_back(std::move(item));
  }
  // The member is set even for an empty list, so a reader finds [] rather than a missing key.
  object[std::string(name)] = std::move(list);
}

namespace commands {

platform::Task<Envelope> ai_voice_disclosures(AppState& state) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto disclosures = co_await hooks->get_voice_disclosures();
  if (!disclosures) co_return Envelope::failure(redacted(disclosures.error()));
  // The writer can only fill a member of an object, so a temporary object takes the list and just
  // its "data" value is moved out. Two disclosures thus answer as a bare array of two objects, not
  // as an object holding "data".
  json::Value holder = json::Value::object();
  write_provider_disclosures_field(holder, "data", *disclosures);
  co_return Envelope::success(std::move(holder["data"]));
}

platform::Task<Envelope> ai_voice_start(AppState& state, std::string id,
                                        std::vector<std::string> reviews) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  auto started = co_await hooks->start_voice_capture(std::move(id), std::move(reviews));
  if (!started) {
    co_return Envelope::failure(redacted(started.error()));
  }
  // A successful start carries no data; the text comes from the finish command.
  co_return Envelope::none();
}

platform::Task<Envelope> ai_voice_finish(AppState& state, std::string id) {
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  // The id must be the one the dictation was started under, as nothing here remembers it.
  auto text = co_await hooks->finish_voice_capture(std::move(id));
  if (!text) {
    co_return Envelope::failure(redacted(text.error()));
  }
  co_return Envelope::success(std::move(*text));
}

}  // namespace commands
}  // namespace kiv::app
