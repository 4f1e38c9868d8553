// Marking messages: the new flags written to the store at once, each change
// queued for the server in the same transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::size_t kMaxBatchIds = 1000;

namespace commands {

// Answers the number of ids whose message was found and changed.
platform::Task<Envelope> mail_mark(AppState& state, std::vector<std::string> message_ids,
                                   std::optional<bool> seen, std::optional<bool> flagged,
                                   std::optional<bool> deleted);

}  // namespace commands
}  // namespace kiv::app
