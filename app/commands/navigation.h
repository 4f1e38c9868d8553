// The mailbox navigation commands: folder and message listing, the page
// that holds a folder's newest unread message, message bodies and saving
// an attachment, which read the local store only and contact no server;
// and the on-demand account sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/commands/mail_body.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/command.h"
#include "app/dispatch/save_file.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"
#include "platform/atomic_file.h"

namespace kiv::app {

inline constexpr std::uint32_t kMailListLimit = 500;

// The part of `filename` after its last "/" or "\".
std::string attachment_save_name(std::string_view filename);

namespace commands {

platform::Task<Envelope> folder_list(AppState& state, std::string account_id);
// A page of the folder, newest first; with `unread` true only the messages
// the unread view lists (neither seen nor deleted), so that view pages too.
platform::Task<Envelope> mail_list(AppState& state, std::string account_id, std::string folder_id,
                                   std::uint32_t offset, std::uint32_t limit,
                                   std::optional<bool> unread = std::nullopt);
platform::Task<Envelope> mail_unread_page(AppState& state, std::string account_id,
                                          std::string folder_id);
platform::Task<Envelope> mail_get_body(AppState& state, std::string message_id,
                                       std::optional<bool> allow_remote);
// Saves the attachment `id` (a `mail_get_body` attachment id), or without
// one the first named `filename`. Answers the envelope, or the shell's
// command error when the file write ends without a result.
platform::Task<EnvelopeOrError> mail_attachment_save(AppHandle& app, AppState& state,
                                                     platform::AsyncRuntime& runtime,
                                                     std::string message_id, std::string filename,
                                                     std::optional<std::string> id = std::nullopt);
// Runs the account's sync and answers {"folders": n, "messages": m}; a
// successful run also reports product activity.
platform::Task<Envelope> sync_account(AppHandle& app, AppState& state, std::string account_id);

}  // namespace commands
}  // namespace kiv::app
