// The mail-center commands that change the account list (adding mailboxes
// after a sign-in, renaming and switching off), keep the composer's local
// drafts, save an attachment, sign a connection out and remove an account.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/center/accounts.h"
#include "app/center/auth.h"
#include "app/center/center_request.h"
#include "app/center/connection.h"
#include "app/center/runtime.h"
#include "app/dispatch/app_handle.h"
#include "app/dispatch/args.h"
#include "app/dispatch/save_file.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::center {

using LocalDraftAction = app::Choice<"LocalDraftAction", "list", "put", "remove">;

inline constexpr std::size_t kCenterMaxAddedMailboxes = 100;
inline constexpr std::size_t kCenterMaxDraftBytes = 36'000'000;

// The whole list after the mailboxes were added: an existing account of the
// same origin, subject and address is moved to the connection, named after
// the mailbox and switched on again; any other address is appended with an
// id from `new_id`. Every address must be an enabled listed mailbox
// (MAIL_ACCESS_DENIED otherwise).
std::expected<std::vector<Account>, app::AppError> merge_center_accounts(
    std::vector<Account> accounts, const Connection& connection,
    const std::vector<Mailbox>& mailboxes, const std::vector<std::string>& addresses,
    const std::function<std::string()>& new_id);

// One action on an account's stored drafts list (`stored`: its text, none
// when there is none yet). `data` is the reply's data; `store` the list to
// write back, none for "list".
struct LocalDraftOutcome {
  json::Value data;
  std::optional<std::string> store;
};
std::expected<LocalDraftOutcome, app::AppError> apply_local_draft_action(
    const std::optional<std::string>& stored, LocalDraftAction action,
    const std::optional<json::Value>& value, std::string_view account_email);

// The save dialog's name is cleaned as for every attachment save.
using app::proposed_attachment_name;
using app::sanitize_attachment_filename;

// Only an attachment of a message, or GET "/outbound" with "id" and
// "attachment", may be saved; INVALID_ARGUMENT otherwise.
std::expected<void, app::AppError> check_attachment_request(const CenterRequest& request);

platform::Task<app::Envelope> center_accounts_add(app::AppState& state, Runtime& runtime,
                                                  std::string connection_id,
                                                  std::vector<std::string> addresses);

platform::Task<app::Envelope> center_account_update(app::AppState& state, Runtime& runtime,
                                                    std::string account_id,
                                                    std::string display_name, bool disabled);

platform::Task<app::Envelope> center_local_draft(app::AppState& state, Runtime& runtime,
                                                 std::string account_id, LocalDraftAction action,
                                                 std::optional<json::Value> value);

// Downloads the attachment whole, then asks where to save it; data false
// when the dialog was cancelled.
platform::Task<app::Envelope> center_attachment_save(app::AppHandle& app, app::AppState& state,
                                                     Runtime& runtime,
                                                     platform::AsyncRuntime& async,
                                                     std::string account_id, CenterRequest request,
                                                     std::string filename);

// Blocks every account of the connection, asks the mail center to end the
// sign-in and deletes the token; data true when the mail center confirmed.
platform::Task<app::Envelope> center_disconnect(app::AppState& state, Runtime& runtime,
                                                std::string account_id);

// Takes the account out with its data; the last account of a connection
// takes the connection's token and record along.
platform::Task<app::Envelope> center_remove(app::AppState& state, Runtime& runtime,
                                            std::string account_id);

}  // namespace kiv::center
