// Marking and moving messages. Marking writes the new flags to the store at
// once, each change queued for the server in the same transaction, then
// pushes the queue over a session that can be reused. Moving is the other
// way round: the server moves first, then the store records the move.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::size_t kMaxBatchIds = 1000;

// Where `mail_move` takes messages, by the folder's special use.
using MoveDestination = Choice<"MoveDestination", "trash", "inbox">;

// Standard-error lines of the background steps that never reach a reply.
inline constexpr std::string_view kFlagsQueuedForRetry = "mail flags queued for retry: ";
inline constexpr std::string_view kMoveRefreshDeferred =
    "mail move confirmed; folder refresh deferred: ";

namespace commands {

// Answers the number of ids whose message was found and changed.
platform::Task<Envelope> mail_mark(AppState& state, std::vector<std::string> message_ids,
                                   std::optional<bool> seen, std::optional<bool> flagged,
                                   std::optional<bool> deleted);

// Answers the number of messages moved: all of them, or an error and none.
platform::Task<Envelope> mail_move(AppState& state, std::vector<std::string> message_ids,
                                   MoveDestination destination);

}  // namespace commands
}  // namespace kiv::app
