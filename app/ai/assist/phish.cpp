#include "app/ai/assist/phish.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <memory>

#include "app/ai/settings/host_task.h"
#include "app/ai/settings/source.h"
#include "app/redact.h"
#include "app/store_lock.h"
#include "base/text.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/ai_hooks.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/phish_rules.h"
#include "mail-core/content/text_extract.h"
#include "mail-core/store/messages.h"

namespace kiv::app::commands {

Envelope ai_phish_score(AppState& state, std::string messageId) {
  std::optional<std::vector<std::uint8_t>> raw;
  {
    auto guard = lock_store_for_command(state.store);
    if (!guard) return Envelope::failure(std::move(guard.error()));
    auto read = store::store_get_message_raw(**guard, text::trim(messageId));
    if (!read || !*read) return Envelope::failure(AppError("NOT_FOUND", kMessageNotFound));
    raw = std::move(*read);
  }
  // The source is a copy: the store lock is not held for the parse.
  const std::string_view source(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto parsed = mail::parse_message_summary(source);
  if (!parsed) return Envelope::success(mail::phish_score_json({}));
  return Envelope::success(
      mail::phish_score_json(mail::score_phishing(mail::make_phish_input(*parsed))));
}

platform::Task<Envelope> ai_phish_review(AppState& state, std::string messageId) {
  using ReviewOutcome = std::expected<ai::PhishReply, ai::AiError>;
  const std::string id(text::trim(messageId));
  std::optional<std::vector<std::uint8_t>> raw;
  {
    auto guard = lock_store_for_command(state.store);
    if (!guard) co_return Envelope::failure(std::move(guard.error()));
    auto scope = load_ai_message_in_scope(**guard, id);
    if (!scope) co_return Envelope::failure(std::move(scope.error()));
    auto read = store::store_get_message_raw(**guard, id);
    if (!read || !*read) co_return Envelope::failure(AppError("NOT_FOUND", kMessageNotFound));
    raw = std::move(*read);
  }
  // A source that does not parse is reviewed as an empty mail.
  const std::string_view source(reinterpret_cast<const char*>(raw->data()), raw->size());
  std::string subject, body;
  if (auto parsed = mail::parse_message_summary(source)) {
    subject = parsed->subject;
    body = mail::message_plain_text(*parsed);
  }
  raw.reset();
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  std::move_only_function<ReviewOutcome()> job = [hooks, id, subject = std::move(subject),
                                                  body = std::move(body)]() mutable {
    return hooks->review_phishing(id, std::move(subject), std::move(body));
  };
  ReviewOutcome outcome =
      co_await keyring::await_blocking<ReviewOutcome>(*state.blocking, std::move(job));
  if (!outcome) co_return Envelope::failure(redacted(outcome.error()));
  json::Value data = json::Value::object();
  data["isPhishing"] = outcome->isPhishing;
  data["reason"] = outcome->reason;
  co_return Envelope::success(std::move(data));
}

}  // namespace kiv::app::commands
