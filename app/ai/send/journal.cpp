#include "app/ai/send/journal.h"

#include "base/log.h"
#include "mail-ai/send/journal/host_installation.h"
#include "mail-ai/send/journal/journal_problem.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kiv::app {

namespace commands {

Envelope ai_journal_status(AppState& state) {
  auto problem = state.ai_hooks->journal_problem();
  if (!problem) return Envelope::none();
  json::Value out = json::Value::object();
  out["file"] = problem->file.string();
  out["reason"] = problem->reason;
  return Envelope::success(std::move(out));
}

platform::Task<Envelope> ai_journal_move_aside(AppState& state) {
  auto moved = state.ai_hooks->start_fresh_journal();
  if (!moved) co_return Envelope::failure(AppError(moved.error().code, moved.error().message));
  log::line("ai", "unusable journal moved to " + moved->string() + "; a fresh journal is open");
  json::Value out = json::Value::object();
  out["movedTo"] = moved->string();
  co_return Envelope::success(std::move(out));
}

}  // namespace commands
}  // namespace kiv::app
