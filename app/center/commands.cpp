/*
 * Runs the mail-center commands as coroutines: the public functions at the end pass their
 * arguments to helpers that return a value or an `AppError`, and wrap the outcome in an
 * `Envelope`. The account list and each drafts list are stored as whole texts, so adding,
 * updating, removing and draft changes hold `center_lock` from the load to the store. The store
 * lock is taken inside that, for one settings step at a time. Merging accounts and editing drafts
 * are plain functions without I/O, which the coroutines call between loading and storing.
 */
#include "app/center/commands.h"

#include <algorithm>

#include "app/center/api.h"
#include "app/center/cache.h"
#include "app/center/transport.h"
#include "app/dispatch/save_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail-core/store/settings.h"

namespace kiv::center {
namespace {

using app::AppError;
using app::Envelope;

std::unexpected<AppError> center_refused(CenterCode code) {
  return std::unexpected(center_error(code));
}

json::Value accounts_to_json(const std::vector<Account>& accounts) {
  json::Value list = json::Value::array();
  for (const auto& account : accounts) list.push_back(center_account_to_json(account));
  return list;
}

// For outcomes whose value `Envelope::success` takes as it is, here bool and JSON. Accounts and
// account lists go through their JSON converters first.
template <class T>
Envelope envelope_of(const std::expected<T, AppError>& outcome) {
  if (!outcome) return Envelope::failure(outcome.error());
  return Envelope::success(*outcome);
}

std::string drafts_key(std::string_view account_id) {
  return center_data_prefix(account_id) + "drafts";
}

// One settings step under the store lock; a poisoned lock or a failed
// store call is STORAGE.
std::expected<std::optional<std::string>, AppError> read_center_setting(app::AppState& state,
                                                                        std::string_view key) {
  // The guard lives only until this plain function returns, so the store lock is not held while a
  // calling coroutine is suspended.
  auto guard = state.store.lock();
  if (!guard) return center_refused(CenterCode::storage);
  auto read = store::store_get_setting(**guard, key);
  if (!read) {
    // The detail goes to the log only; the caller gets the general STORAGE error.
    log::line("center", mail::format_mail_error(read.error()));
    return center_refused(CenterCode::storage);
  }
  return std::move(*read);
}

std::expected<void, AppError> write_center_setting(app::AppState& state, std::string_view key,
                                                   std::string_view value) {
  auto guard = state.store.lock();
  if (!guard) return center_refused(CenterCode::storage);
  auto written = store::store_put_setting(**guard, key, value);
  if (!written) {
    log::line("center", mail::format_mail_error(written.error()));
    return center_refused(CenterCode::storage);
  }
  return {};
}

// A switched-off mailbox counts as not listed. The address must match exactly, including upper and
// lower case.
bool enabled_mailbox(const std::vector<Mailbox>& mailboxes, std::string_view address) {
  return std::ranges::any_of(mailboxes,
                             [&](const Mailbox& m) { return m.enabled && m.address == address; });
}

// Checks the input, awaits the mailbox list, and only then takes the lock to merge and store. The
// strings are taken by value because the coroutine can suspend and must own them beyond the
// caller's statement.
platform::Task<std::expected<std::vector<Account>, AppError>> add_center_accounts(
    app::AppState& state, Runtime& runtime, std::string connection_id,
    std::vector<std::string> addresses) {
  // From 1 to 100 addresses pass. Repeated ones count each time, although merging them adds a
  // single account.
  if (addresses.empty() || addresses.size() > kCenterMaxAddedMailboxes) {
    co_return center_refused(CenterCode::invalid_argument);
  }
  auto connection = load_center_connection(state, connection_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (!*connection) co_return center_refused(CenterCode::auth_required);
  // Awaited before `center_lock` is taken, so a slow answer does not hold up the other commands
  // that need the lock.
  auto mailboxes = co_await list_center_mailboxes(state, **connection);
  if (!mailboxes) co_return std::unexpected(std::move(mailboxes.error()));
  // Every address is checked before anything changes.
  for (const auto& address : addresses) {
    if (!enabled_mailbox(*mailboxes, address)) co_return center_refused(CenterCode::access_denied);
  }

  // `held` is not read again but must live until the end, as its destruction releases the lock.
  // The accounts are loaded only after this: a list read earlier could be out of date, and storing
  // it would undo another command's change.
  auto held = co_await runtime.center_lock.acquire();
  auto accounts = center_load_accounts(state);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  auto merged = merge_center_accounts(std::move(*accounts), **connection, *mailboxes, addresses,
                                      [] { return uuid::v4(); });
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  if (auto stored = center_store_accounts(state, *merged); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::move(*merged);
}

// Changes one entry and stores the whole list again, under the lock for the reason given in
// `add_center_accounts`. The answer is the changed account alone.
platform::Task<std::expected<Account, AppError>> update_center_account(app::AppState& state,
                                                                       Runtime& runtime,
                                                                       std::string account_id,
                                                                       std::string display_name,
                                                                       bool disabled) {
  auto held = co_await runtime.center_lock.acquire();
  auto accounts = center_load_accounts(state);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  auto found = std::ranges::find(*accounts, account_id, &Account::id);
  if (found == accounts->end()) co_return center_refused(CenterCode::not_found);
  // `blocked` is neither checked nor changed: a blocked account can be renamed, and switching it
  // on again here does not unblock it. Adding its mailbox again does.
  found->displayName = std::move(display_name);
  found->disabled = disabled;
  Account changed = *found;
  if (auto stored = center_store_accounts(state, *accounts); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return changed;
}

// Loads the drafts text, lets `apply_local_draft_action` work out the new one, and writes it back
// under one hold of the lock. Two saves running at once would otherwise both start from the same
// list, and the later write would lose the earlier draft.
platform::Task<std::expected<json::Value, AppError>> run_local_draft(
    app::AppState& state, Runtime& runtime, std::string account_id, LocalDraftAction action,
    std::optional<json::Value> value) {
  auto held = co_await runtime.center_lock.acquire();
  auto account = center_find_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // Applies to "list" as well: the drafts of a blocked account stay stored but cannot be read or
  // changed through this command.
  if (account->blocked) co_return center_refused(CenterCode::auth_required);
  const std::string key = drafts_key(account_id);
  auto stored = read_center_setting(state, key);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto outcome = apply_local_draft_action(*stored, action, value, account->email);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // "list" leaves `store` empty, so reading the drafts writes nothing.
  if (outcome->store) {
    if (auto written = write_center_setting(state, key, *outcome->store); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  co_return std::move(outcome->data);
}

// Validates, downloads, asks for a path, then writes. A refused or failed download therefore shows
// no dialog, and the whole attachment is held in memory while the dialog is open.
platform::Task<std::expected<bool, AppError>> save_center_attachment(
    app::AppHandle& app, app::AppState& state, Runtime& runtime, platform::AsyncRuntime& async,
    std::string account_id, CenterRequest request, std::string filename) {
  // Both checks come before the account lookup and the download, so a request that fails either
  // one is not sent.
  if (auto allowed = validate_center_request(request); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (auto attachment = check_attachment_request(request); !attachment) {
    co_return std::unexpected(std::move(attachment.error()));
  }
  auto account = center_find_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));

  auto answer = co_await send_center_http_request(state, *account, std::move(request));
  // Folds a failed send and a refused answer into one result, so that both pass through the
  // blocking step below.
  auto bytes = answer ? read_center_response(std::move(*answer))
                      : std::expected<std::string, AppError>(std::unexpected(answer.error()));
  if (!bytes) {
    // These two codes concern the sign-in and not just this attachment, so the connection's
    // accounts are blocked before the error is returned. If the blocking itself fails, its error
    // is returned in place of the download's.
    if (has_code(bytes.error(), CenterCode::auth_required) ||
        has_code(bytes.error(), CenterCode::access_denied)) {
      auto blocked = co_await center_block_connection_accounts(state, runtime, *account);
      if (!blocked) co_return std::unexpected(std::move(blocked.error()));
    }
    co_return std::unexpected(std::move(bytes.error()));
  }

  auto chosen = co_await app::ask_save_path(app, proposed_attachment_name(filename));
  // A cancelled dialog is a normal outcome: the data is false, and the downloaded bytes are
  // dropped.
  if (!chosen) co_return false;
  auto written = co_await app::save_file_atomically(async, *chosen, std::move(*bytes));
  // There are two layers of failure: the outer one means the background job did not deliver a
  // result (logged as "join"), the inner one that the write failed. Both reach the caller as
  // STORAGE.
  if (!written || !*written) {
    log::line("center_attachment_save",
              "write failed: " + (written ? written->error() : "join: " + written.error()));
    co_return center_refused(CenterCode::storage);
  }
  co_return true;
}

// The sign-out request: only its status counts, and its body is never
// read. 2xx and 401 both mean the sign-in is over on the mail center.
platform::Task<bool> send_center_logout(app::AppState& state, const CenterHttpClient& client,
                                        const Connection& connection, const std::string& token) {
  auto request = prepare_center_request(
      client, "POST", connection.origin + std::string(kCenterApiBase) + "/logout");
  request.http.headers.emplace_back("Authorization", "Bearer " + token);
  request.options.max_body = 0;
  auto answer = co_await send_prepared_center_request(*state.blocking, std::move(request));
  // A failed send means only "not confirmed". It is not an error, so the disconnect goes on to
  // delete the token.
  if (!answer) co_return false;
  co_return (answer->status >= 200 && answer->status <= 299) || answer->status == 401;
}

platform::Task<std::expected<void, AppError>> delete_center_token(app::AppState& state,
                                                                  const Connection& connection) {
  auto removed = co_await state.secrets->remove(center_token_key(connection));
  if (!removed) {
    log::line("center", "token could not be deleted: " + removed.error().detail);
    co_return center_refused(CenterCode::storage);
  }
  co_return std::expected<void, AppError>{};
}

// The order matters: read the token while it still exists, block the accounts, tell the mail
// center, then delete the token. The result is what the mail center confirmed, so false can still
// mean that the token is gone from this device.
platform::Task<std::expected<bool, AppError>> disconnect_center_account(app::AppState& state,
                                                                        Runtime& runtime,
                                                                        std::string account_id) {
  auto account = center_find_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto connection = load_center_connection(state, account->connectionId);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (!*connection) co_return center_refused(CenterCode::auth_required);
  // The outcome is not checked here. Without a readable token the accounts are still blocked and
  // the deletion still runs; only the sign-out request is skipped, and the answer is then false.
  auto token = co_await load_center_token(state, **connection);
  // Done before the request goes out, so the accounts are already blocked whatever the mail center
  // answers. A failure in a later step does not unblock them.
  if (auto blocked = co_await center_block_connection_accounts(state, runtime, *account);
      !blocked) {
    co_return std::unexpected(std::move(blocked.error()));
  }
  bool confirmed = false;
  if (token) {
    auto client = build_center_http_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    confirmed = co_await send_center_logout(state, *client, **connection, *token);
  }
  // Runs whether or not the sign-out was confirmed, so being offline does not keep the token on
  // the device.
  if (auto deleted = co_await delete_center_token(state, **connection); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_return confirmed;
}

// Works from the account outwards: the list entry, the account's data, then the connection's token
// and record if no other account uses them. Each step returns at its first failure and does not
// restore what earlier steps removed.
platform::Task<std::expected<bool, AppError>> remove_center_account(app::AppState& state,
                                                                    Runtime& runtime,
                                                                    std::string account_id) {
  auto held = co_await runtime.center_lock.acquire();
  auto account = center_find_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto accounts = center_load_accounts(state);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  std::erase_if(*accounts, [&](const Account& a) { return a.id == account_id; });
  // The shorter list is stored before the data is deleted, so a failure in between cannot leave a
  // listed account whose data is already gone.
  if (auto stored = center_store_accounts(state, *accounts); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  if (auto deleted = center_delete_account_data(state, account_id); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  const std::string& connection_id = account->connectionId;
  // `accounts` no longer holds the removed one, so a match means another account still needs the
  // sign-in. With two accounts on one connection, removing the first stops here; removing the
  // second goes on to delete the token and the record.
  if (std::ranges::any_of(*accounts,
                          [&](const Account& a) { return a.connectionId == connection_id; })) {
    co_return true;
  }
  auto connection = load_center_connection(state, connection_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The token's key is derived from the connection record, so without a record there is nothing
  // left to look up, and the removal counts as done.
  if (!*connection) co_return true;
  // The token goes before the record. In the other order a failed token deletion would leave a
  // token whose key could no longer be derived from a stored record.
  if (auto deleted = co_await delete_center_token(state, **connection); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  if (auto deleted =
          center_delete_setting(state, std::string(kCenterConnectionPrefix) + connection_id);
      !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_return true;
}

}  // namespace

// Works on its own copy of the list and returns the result, so a refusal leaves the caller's
// stored accounts as they were. `new_id` is called once for each appended account and not for an
// existing one.
std::expected<std::vector<Account>, AppError> merge_center_accounts(
    std::vector<Account> accounts, const Connection& connection,
    const std::vector<Mailbox>& mailboxes, const std::vector<std::string>& addresses,
    const std::function<std::string()>& new_id) {
  // All addresses are checked before the first change, so one bad address refuses the whole set
  // before any id is drawn.
  for (const auto& address : addresses) {
    if (!enabled_mailbox(mailboxes, address)) return center_refused(CenterCode::access_denied);
  }
  for (const auto& address : addresses) {
    auto mailbox = std::ranges::find(mailboxes, address, &Mailbox::address);
    // The loop above has already found every address, so this only guards the dereference of
    // `mailbox` below.
    if (mailbox == mailboxes.end()) return center_refused(CenterCode::access_denied);
    // The connection id is deliberately not compared. A new sign-in by the same subject at the
    // same origin finds the old account, which keeps its id and with it the drafts and cache
    // entries stored under that id. An address given twice finds the account appended in the first
    // round, so it is not added again.
    auto existing = std::ranges::find_if(accounts, [&](const Account& a) {
      return a.origin == connection.origin && a.subject == connection.subject && a.email == address;
    });
    if (existing != accounts.end()) {
      existing->connectionId = connection.id;
      existing->displayName = mailbox->name;
      existing->blocked = false;
      existing->disabled = false;
      continue;
    }
    Account added;
    added.id = new_id();
    added.connectionId = connection.id;
    added.origin = connection.origin;
    added.subject = connection.subject;
    added.email = address;
    added.displayName = mailbox->name;
    accounts.push_back(std::move(added));
  }
  return accounts;
}

// Takes the stored text and returns the new one without touching the store, so nothing is saved
// until the caller writes `store` back. "put" and "remove" share the step that drops the old
// draft; "put" then appends the new one.
std::expected<LocalDraftOutcome, AppError> apply_local_draft_action(
    const std::optional<std::string>& stored, LocalDraftAction action,
    const std::optional<json::Value>& value, std::string_view account_email) {
  json::Value list = json::Value::array();
  if (stored) {
    // A member named twice keeps its last value, as every kept object does.
    json::ParseOptions options;
    options.duplicates = json::Duplicates::last_wins;
    auto parsed = json::parse_strict(*stored, options);
    // Text that is not a JSON array is refused before any change, also for "put", so it is not
    // overwritten with a fresh list.
    if (!parsed || !parsed->is_array()) return center_refused(CenterCode::storage);
    list = std::move(*parsed);
  }
  // Returns before `value` is looked at, so "list" works with or without one.
  if (action.value() == "list") return LocalDraftOutcome{std::move(list), std::nullopt};

  if (!value || value->is_null()) return center_refused(CenterCode::invalid_argument);
  // The id is the draft's identity in the list. "remove" needs nothing else in `value`; "put" also
  // needs the mailbox checked below.
  const std::string* id = json::find_string(*value, "id");
  if (!id || !is_center_uuid_text(*id)) return center_refused(CenterCode::invalid_argument);
  json::Value kept = json::Value::array();
  for (auto& element : list) {
    const std::string* element_id = json::find_string(element, "id");
    // Drops every draft with this id and keeps elements that have no string id. From A, B, C, a
    // "put" of a new B gives A, C, B and a "remove" of B gives A, C. Removing an id that is not
    // there succeeds and leaves the same drafts.
    if (element_id && *element_id == *id) continue;
    kept.push_back(std::move(element));
  }
  if (action.value() == "put") {
    const std::string* mailbox = json::find_string(*value, "mailbox");
    // The draft must name the address of the account it is stored under, so a draft written for
    // one mailbox cannot end up in another's list.
    if (!mailbox || *mailbox != account_email) return center_refused(CenterCode::invalid_argument);
    // Measures the same sorted compact form that is stored, in bytes and not characters. The limit
    // holds for this one draft, not for the whole list, and a draft of exactly 36,000,000 bytes
    // passes.
    if (json::write_sorted_compact(*value).size() > kCenterMaxDraftBytes) {
      return center_refused(CenterCode::invalid_argument);
    }
    kept.push_back(*value);
  }
  // The reply is just true; the new list goes back as text for the caller to store.
  return LocalDraftOutcome{true, json::write_sorted_compact(kept)};
}

std::expected<void, AppError> check_attachment_request(const CenterRequest& request) {
  if (request.method != RequestMethod::GET) return center_refused(CenterCode::invalid_argument);
  if (request.path.find("/attachments/") != std::string::npos) return {};
  // Only the presence of the two names counts here, not their values. Without "attachment" the
  // request would ask for something other than an attachment and is refused below.
  if (request.path == "/outbound" && request.query.contains("attachment") &&
      request.query.contains("id")) {
    return {};
  }
  return center_refused(CenterCode::invalid_argument);
}

// The strings belong to the coroutine, but `state` and `runtime` are references and must stay
// valid until the task has finished. The same holds for the other commands below.
platform::Task<Envelope> center_accounts_add(app::AppState& state, Runtime& runtime,
                                             std::string connection_id,
                                             std::vector<std::string> addresses) {
  auto outcome =
      co_await add_center_accounts(state, runtime, std::move(connection_id), std::move(addresses));
  if (!outcome) co_return Envelope::failure(std::move(outcome.error()));
  co_return Envelope::success(accounts_to_json(*outcome));
}

platform::Task<Envelope> center_account_update(app::AppState& state, Runtime& runtime,
                                               std::string account_id, std::string display_name,
                                               bool disabled) {
  auto outcome = co_await update_center_account(state, runtime, std::move(account_id),
                                                std::move(display_name), disabled);
  if (!outcome) co_return Envelope::failure(std::move(outcome.error()));
  co_return Envelope::success(center_account_to_json(*outcome));
}

platform::Task<Envelope> center_local_draft(app::AppState& state, Runtime& runtime,
                                            std::string account_id, LocalDraftAction action,
                                            std::optional<json::Value> value) {
  co_return envelope_of(
      co_await run_local_draft(state, runtime, std::move(account_id), action, std::move(value)));
}

// `app` is needed for the save dialog and `async` for the file write. A cancelled dialog gives a
// successful envelope with false, so the caller must look at the data to know whether a file was
// written.
platform::Task<Envelope> center_attachment_save(app::AppHandle& app, app::AppState& state,
                                                Runtime& runtime, platform::AsyncRuntime& async,
                                                std::string account_id, CenterRequest request,
                                                std::string filename) {
  co_return envelope_of(co_await save_center_attachment(
      app, state, runtime, async, std::move(account_id), std::move(request), std::move(filename)));
}

platform::Task<Envelope> center_disconnect(app::AppState& state, Runtime& runtime,
                                           std::string account_id) {
  co_return envelope_of(co_await disconnect_center_account(state, runtime, std::move(account_id)));
}

// Succeeds with true whether or not the connection was taken along, so the answer does not tell if
// this was its last account.
platform::Task<Envelope> center_remove(app::AppState& state, Runtime& runtime,
                                       std::string account_id) {
  co_return envelope_of(co_await remove_center_account(state, runtime, std::move(account_id)));
}

}  // namespace kiv::center
