// The AI execution journal's state as the window sees it: why the file
// could not be used at start-up (the AI features are off then), and the
// way out, moving it aside for a fresh journal.
#pragma once

#include "app/app_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app {

namespace commands {

// null while the journal is in use, else {"file", "reason"}: the file's
// path and SQLite's (or the file system's) text.
Envelope ai_journal_status(AppState& state);
// Renames the unusable file and its companions beside it and opens a fresh
// journal: {"movedTo"}, the path the file now has.
platform::Task<Envelope> ai_journal_move_aside(AppState& state);

}  // namespace commands
}  // namespace kiv::app
