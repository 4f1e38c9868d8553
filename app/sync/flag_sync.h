// Flag synchronisation: the queued local flag changes written to the
// server once the message's identity is shown, under a per-account
// asynchronous lock that every flag writer of the account takes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/flag_locks.h"
#include "app/store_lock.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/pending_ops.h"
#include "mail-imap/backend.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

// The same on the application state's table.
platform::Task<std::expected<FlagSyncGuard, mail::MailError>> lock_account_flags(
    AppState& state, std::string account_id);

// The payload of a "set_flags_v1" row, read strictly: one JSON value, an
// object with "uidValidity" and "flags" required and "rawSha256" a string
// or null, or the array [uidValidity, flags, rawSha256]; "flags" an object
// with the four booleans (other keys skipped) or an array of four.
std::expected<store::PendingFlags, std::string> read_pending_flags(std::string_view payload);

// Writes the account's queued flag changes to the server, oldest first.
// The caller holds the account's `FlagSyncGuard`. Without a usable session
// nothing is done. An operation whose payload does not read, whose folder is
// gone, whose identity cannot be shown, or whose folder changed identity
// while `allow_reset` is false stays queued and is skipped (one log line per
// operation and process); network, authentication, storage and internal
// failures end the call.
platform::Task<std::expected<void, mail::MailError>> reconcile_pending_flags(
    StoreLock& store, imap::ImapBackend& imap, std::string account_id, bool allow_reset);
// The same on the application state's store and shared IMAP client.
platform::Task<std::expected<void, mail::MailError>> reconcile_pending_flags(AppState& state,
                                                                             std::string account_id,
                                                                             bool allow_reset);

}  // namespace kiv::app::sync
