/*
 * Summarizes a thread in two stages. The command validates the id and copies the store path under
 * a short lock; the blocking step then opens its own connection, finds the message's mailbox,
 * checks its AI scope and calls the hook. Errors come back from the pool as plain values, and the
 * command redacts them before answering.
 */
#include "app/ai/assist/thread_summary.h"

#include <functional>
#include <memory>
#include <utility>

#include "app/ai/assist/unsubscribe.h"
#include "app/ai/settings/host_task.h"
#include "app/ai/settings/source.h"
#include "app/redact.h"
#include "base/text.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/mail_store.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {
namespace {

using Outcome = std::expected<ai::ThreadSummary, AppError>;

}  // namespace

// The order is the protection: the hook gets a message source only after the mailbox was found and
// its scope allowed. Each failure ends the work at once.
Outcome summarize_thread_blocking(const std::string& path, const std::string& message_id,
                                  ai::AiHooks& hooks) {
  auto store = store::open_store_connection(path);
  if (!store) return std::unexpected(AppError("STORAGE", mail::format_mail_error(store.error())));
  auto mailbox = load_ai_message_by_ref(*store, message_id);
  // A failed lookup is answered with the scope code, so the code alone does not tell an unknown
  // message from a denied mailbox.
  if (!mailbox) return std::unexpected(AppError("AI_SCOPE_DENIED", mailbox.error()));
  if (auto scope = check_ai_mailbox_scope(*store, *mailbox); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  // The source is built on this connection, so the store is declared first and is destroyed after
  // it.
  const AppMessageSource source(*mailbox, *store);
  auto summary = hooks.summarize_thread_hook(message_id, source);
  if (!summary) return std::unexpected(AppError(summary.error().code, summary.error().message));
  return std::move(*summary);
}

json::Value thread_summary_json(const ai::ThreadSummary& summary) {
  json::Value data = json::Value::object();
  data["messageId"] = summary.message_id;
  data["messageCount"] = summary.message_count;
  data["text"] = summary.text;
  return data;
}

namespace commands {

platform::Task<Envelope> ai_thread_summary(AppState& state, std::string messageId) {
  const std::string id(text::trim(messageId));
  if (id.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kMessageIdEmpty));
  std::string path;
  {
    // The lock is needed only to copy the path; holding it during the summary would block the
    // other commands that use the store.
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kStoreBusy));
    path = (**guard).path();
  }
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  // The job owns its path, id and hooks reference, so it touches nothing of AppState on the pool
  // thread.
  std::move_only_function<Outcome()> job = [path = std::move(path), id, hooks] {
    return summarize_thread_blocking(path, id, *hooks);
  };
  Outcome outcome = co_await keyring::await_blocking<Outcome>(*state.blocking, std::move(job));
  if (!outcome) co_return Envelope::failure(redact_app_error(outcome.error()));
  co_return Envelope::success(thread_summary_json(*outcome));
}

}  // namespace commands
}  // namespace kiv::app
