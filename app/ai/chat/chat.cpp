/*
 * Reads the chat arguments strictly and runs one turn on the blocking pool. The command trims the
 * message, obtains a runner, copies the store path and packs everything into a ChatTurnJob. On the
 * pool the job opens its connection, checks the mailbox and runs the turn, while a sink passes
 * each event to the UI. The outcome returns as a value, and the command decides whether its error
 * is redacted.
 */
#include "app/ai/chat/chat.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <functional>
#include <utility>

#include "app/ai/settings/host_task.h"
#include "app/ai/settings/source.h"
#include "app/redact.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-ai/ai_hooks.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {
namespace {

constexpr std::string_view kChatLogArea = "ai_chat";

// A job that threw ended without a result: its answer is the runtime's
// text, which is not the turn's and is not redacted.
struct ChatJobEnd {
  std::expected<void, AppError> outcome;
  // Set only where an exception was caught; errors that chat_turn_job returns leave it false and
  // are redacted.
  bool ended_without_result = false;
};

// Used both for a turn on its own and for the one nested in a mailbox request. The message is kept
// as given here; the command trims it.
ai::ChatTurn read_chat_turn_record(json::RecordReader& r) {
  ai::ChatTurn turn;
  turn.operationId = r.required<std::string>("operationId");
  turn.userMessage = r.required<std::string>("userMessage");
  turn.sessionId = r.required<std::string>("sessionId");
  return turn;
}

MailboxChatRequest read_mailbox_chat_record(json::RecordReader& r) {
  MailboxChatRequest request;
  request.turn = r.required_record("turn", "ChatTurn", read_chat_turn_record);
  request.accountId = r.required<std::string>("accountId");
  return request;
}

// Turns an exception into a value, so the command still has an answer to give. An exception whose
// what() is "disk full" becomes INTERNAL with "join: disk full".
ChatJobEnd run_chat_job_guarded(ChatTurnJob job) {
  try {
    return ChatJobEnd{chat_turn_job(std::move(job)), false};
  } catch (const std::exception& failure) {
    return ChatJobEnd{std::unexpected(AppError("INTERNAL", std::string("join: ") + failure.what())),
                      true};
  } catch (...) {
    return ChatJobEnd{std::unexpected(AppError("INTERNAL", "join: task panicked")), true};
  }
}

}  // namespace

std::expected<ai::ChatTurn, std::string> ArgReader<ai::ChatTurn>::read(const json::Value& v) {
  auto turn = json::read_record(v, "ChatTurn", read_chat_turn_record, json::Unknown::refuse);
  if (!turn) return std::unexpected(std::move(turn.error().message));
  return std::move(*turn);
}

std::expected<MailboxChatRequest, std::string> ArgReader<MailboxChatRequest>::read(
    const json::Value& v) {
  auto request =
      json::read_record(v, "MailboxChatRequest", read_mailbox_chat_record, json::Unknown::refuse);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

void emit_chat_event(AppHandle& app, std::string_view session_id, std::string_view operation_id,
                     std::string_view account_id, ai::ChatEvent event) {
  // The shell posts to the page's loop and never waits on it; whatever it
  // fails with is not the turn's concern.
  try {
    app.emit(kChatEventName, ai::chat_event_payload(session_id, operation_id, account_id, event));
  } catch (...) {
  }
}

// The scope check comes before the message source exists, so the runner gets no access to a
// mailbox that was refused. The job is taken by value and lives until the turn has ended.
std::expected<void, AppError> chat_turn_job(ChatTurnJob job) {
  log::line(kChatLogArea, "blocking: opening read-only db");
  auto store = store::open_store_connection(job.store_path);
  if (!store) return std::unexpected(AppError("STORAGE", mail::format_mail_error(store.error())));
  if (auto scope = check_ai_mailbox_scope(*store, job.account_id); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  log::line(kChatLogArea, "blocking: db open, calling chat");
  const AppMessageSource source(job.account_id, *store);
  AppHandle& app = *job.app;
  // The sink refers to app and job instead of copying them, so it is valid only until this
  // function returns.
  const ai::ChatEventSink sink = [&app, &job](ai::ChatEvent event) {
    emit_chat_event(app, job.session_id, job.operation_id, job.account_id, std::move(event));
  };
  // Only the turn is moved out. The sink still reads the session and operation ids during the run,
  // which is why the job holds them as separate fields.
  auto ran = job.runner->run(std::move(job.turn), source, sink);
  if (!ran) return std::unexpected(AppError(ran.error().code, ran.error().message));
  return {};
}

namespace commands {

// All checks that need no pool thread come first: blank message, runner, store, executor. The
// mailbox scope is checked later, inside the job, on the job's own connection.
platform::Task<Envelope> ai_chat(AppHandle& app, AppState& state, MailboxChatRequest request) {
  const std::string message(text::trim(request.turn.userMessage));
  if (message.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kChatMessageEmpty));
  // No hooks and hooks without a chat runner end in the same "not available" answer.
  std::shared_ptr<ai::ChatTurnRunner> runner =
      state.ai_hooks ? state.ai_hooks->ai_chat_hook() : nullptr;
  if (!runner) co_return Envelope::failure(AppError(ai::kAiNotAvailable, kChatNotBuilt));
  std::string path;
  {
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kChatStoreBusy));
    path = (**guard).path();
  }
  if (!state.blocking) {
    co_return Envelope::failure(AppError("INTERNAL", kHostExecutorUnavailable));
  }
  request.turn.userMessage = message;
  ChatTurnJob job;
  // A plain pointer that owns nothing: the handle has to outlive the turn, since events are posted
  // through it from the job.
  job.app = &app;
  job.store_path = std::move(path);
  job.account_id = std::move(request.accountId);
  // Both ids are copied before the turn is moved into the job below; taken afterwards they could
  // be empty.
  job.session_id = request.turn.sessionId;
  job.operation_id = request.turn.operationId;
  job.turn = std::move(request.turn);
  job.runner = std::move(runner);
  log::line(kChatLogArea, "dispatching to chat impl");
  // The lambda is mutable because it moves the job out, so it can be run only once.
  std::move_only_function<ChatJobEnd()> work = [job = std::move(job)]() mutable {
    return run_chat_job_guarded(std::move(job));
  };
  ChatJobEnd end = co_await keyring::await_blocking<ChatJobEnd>(*state.blocking, std::move(work));
  if (!end.outcome) {
    // This text was made by run_chat_job_guarded, so it is passed on unchanged; the other errors
    // go through redaction.
    if (end.ended_without_result) co_return Envelope::failure(std::move(end.outcome.error()));
    co_return Envelope::failure(redact_app_error(end.outcome.error()));
  }
  co_return Envelope::success(json::Value(true));
}

}  // namespace commands
}  // namespace kiv::app
