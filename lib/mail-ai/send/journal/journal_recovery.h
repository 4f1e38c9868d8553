// The way out of an unusable journal: the file and its SQLite companions
// are renamed beside it (never deleted, never over another file), and a
// fresh journal is opened with the setup the failed opening kept. What the
// old journal knew of unconfirmed sends is then only in the moved file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mail-ai/ai_error.h"
#include "mail-ai/send/journal/private_store.h"

namespace kiv::ai {

// Renames `name` in `dir`, then its "-wal", "-shm" and "-journal"
// companions, to "<name>.damaged-<UTC yyyymmdd-hhmmss>" (plus "-2", "-3"…
// while that name is taken) with the same suffixes, so that the moved set
// still opens as one database. The database goes first: a companion left
// behind by an interruption is refused by the next opening rather than
// dropped. Never through a link at the directory. The moved name (without
// a suffix), or the file system's text.
std::expected<std::string, std::string> move_journal_aside(
    const std::filesystem::path& dir, std::string_view name,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Only while the opening failed on the journal file: moves it aside and
// opens the private store again; the path the file now has. Refused with
// INVALID_ARGUMENT while the journal is in use; a failed rename gives
// INTERNAL with the file system's text (the problem stays as it was), a
// failed opening its own error (and, on the new file, a new problem).
std::expected<std::filesystem::path, AiError> start_fresh_journal(AiPrivateStore& store);

}  // namespace kiv::ai
