// The summary of the thread an open message belongs to: the command checks
// the id, copies the store path and runs the rest on the blocking pool,
// where its own store connection finds the message's mailbox, applies the
// AI scope check and lends the AI back end a message source for it. The
// answer's text is the model's, shown as text only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-ai/ai_hooks.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// The blocking step on a connection of its own to the store at `path`.
std::expected<ai::ThreadSummary, AppError> summarize_thread_blocking(const std::string& path,
                                                                     const std::string& message_id,
                                                                     ai::AiHooks& hooks);

// {"messageId", "messageCount", "text"}, in that order.
json::Value thread_summary_json(const ai::ThreadSummary& summary);

namespace commands {
platform::Task<Envelope> ai_thread_summary(AppState& state, std::string messageId);
}  // namespace commands

}  // namespace kiv::app
