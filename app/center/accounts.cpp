/*
 * Keeps the mail-center accounts as one JSON array under a single settings key, and clears the
 * data rows each account has under its own prefix. A change loads the whole list, alters it and
 * stores it whole. Load and store each take the store lock separately, so the center lock must
 * span both, as center_block_connection_accounts arranges. Functions given the AppState answer
 * storage failures with one general error; load_center_accounts works on a store the caller lends,
 * takes no lock and passes on the detailed text.
 */
#include "app/center/accounts.h"

#include "app/center/transport.h"
#include "base/log.h"
#include "mail-core/store/settings.h"

namespace kiv::center {
namespace {

// A missing or mistyped field is not reported here: the reader holds the error until finish, so
// the account must not be used before that succeeds.
Account read_account(json::RecordReader& r) {
  Account a;
  a.id = r.required<std::string>("id");
  a.connectionId = r.required<std::string>("connectionId");
  a.origin = r.required<std::string>("origin");
  a.subject = r.required<std::string>("subject");
  a.email = r.required<std::string>("email");
  a.displayName = r.required<std::string>("displayName");
  // Records stored without the two flags still decode, as neither blocked nor disabled.
  a.blocked = r.defaulted<bool>("blocked", false);
  a.disabled = r.defaulted<bool>("disabled", false);
  return a;
}

app::AppError storage_failure() { return app::AppError("STORAGE", kCenterStorageMessage); }

}  // namespace

// One bad element fails the whole list; no partial list is returned.
std::expected<std::vector<Account>, json::JsonError> parse_center_accounts(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  auto doc = json::parse_document(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Value& root = doc->root();
  if (!root.is_array()) {
    return std::unexpected(json::JsonError::plain("invalid type: " + json::describe_found(root) +
                                                  ", expected a sequence"));
  }
  std::vector<Account> accounts;
  accounts.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!root[i].is_object()) {
      return std::unexpected(json::JsonError::plain(
          "invalid type: " + json::describe_found(root[i]) + ", expected struct Account"));
    }
    json::RecordReader r(root[i], "Account", &*doc, json::Path{i});
    Account a = read_account(r);
    // Unknown members are accepted but not kept, so they disappear when the list is next stored.
    if (auto done = r.finish(json::Unknown::ignore); !done) {
      return std::unexpected(std::move(done.error()));
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

// The member names must match those in read_account, which reads the stored list back.
json::Value center_account_to_json(const Account& a) {
  json::Value v = json::Value::object();
  v["id"] = a.id;
  v["connectionId"] = a.connectionId;
  v["origin"] = a.origin;
  v["subject"] = a.subject;
  v["email"] = a.email;
  v["displayName"] = a.displayName;
  v["blocked"] = a.blocked;
  v["disabled"] = a.disabled;
  return v;
}

std::expected<std::vector<Account>, app::AppError> center_load_accounts(app::AppState& state) {
  std::optional<std::string> stored;
  {
    // The inner block holds the store lock for the read alone; decoding runs after its release.
    auto guard = state.store.lock();
    if (!guard) return std::unexpected(storage_failure());
    auto read = store::store_get_setting(**guard, store::kCenterAccountsKey);
    if (!read) {
      log::line("center_accounts", mail::format_mail_error(read.error()));
      return std::unexpected(storage_failure());
    }
    stored = std::move(*read);
  }
  // No row means no accounts yet. A row that does not decode is an error instead, so that no
  // caller takes it for an empty list and writes over it.
  if (!stored) return std::vector<Account>{};
  auto accounts = parse_center_accounts(*stored);
  if (!accounts) {
    log::line("center_accounts", "stored accounts do not decode: " + accounts.error().message);
    return std::unexpected(storage_failure());
  }
  return std::move(*accounts);
}

std::expected<std::vector<Account>, std::string> load_center_accounts(
    const store::MailStore& store) {
  auto stored = store::store_get_setting(store, store::kCenterAccountsKey);
  if (!stored) return std::unexpected(mail::format_mail_error(stored.error()));
  if (!*stored) return std::vector<Account>{};
  auto accounts = parse_center_accounts(**stored);
  if (!accounts) return std::unexpected(std::move(accounts.error().message));
  // Only usable accounts are returned, so this list must not be stored back: that would remove the
  // disabled and blocked ones. Code that changes the list starts from center_load_accounts, which
  // keeps them.
  std::erase_if(*accounts, [](const Account& a) { return a.disabled || a.blocked; });
  return std::move(*accounts);
}

// Finds blocked and disabled accounts too; a caller that needs a usable one must test the flags,
// as center_verify_account does.
std::expected<Account, app::AppError> center_find_account(app::AppState& state,
                                                          std::string_view account_id) {
  auto accounts = center_load_accounts(state);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (auto& account : *accounts) {
    if (account.id == account_id) return std::move(account);
  }
  return std::unexpected(center_error(CenterCode::not_found));
}

// Compares a snapshot taken earlier with the list as stored now, so a long operation does not go
// on with an account that changed meanwhile. An account that is gone gives not_found, a changed or
// blocked one auth_required.
std::expected<void, app::AppError> center_verify_account(app::AppState& state,
                                                         const Account& snapshot) {
  auto found = center_find_account(state, snapshot.id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The display name may change under a running operation; nothing else.
  const bool same = !found->blocked && !found->disabled &&
                    found->connectionId == snapshot.connectionId &&
                    found->subject == snapshot.subject && found->email == snapshot.email &&
                    found->origin == snapshot.origin;
  if (!same) return std::unexpected(center_error(CenterCode::auth_required));
  return {};
}

// Replaces the stored list whole, so an account missing from the argument is dropped. The text is
// built before the lock is taken, to hold it only for the write.
std::expected<void, app::AppError> center_store_accounts(app::AppState& state,
                                                         const std::vector<Account>& accounts) {
  json::Value list = json::Value::array();
  for (const auto& account : accounts) list.push_back(center_account_to_json(account));
  const std::string text = json::write_ordered(list);
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(storage_failure());
  if (auto put = store::store_put_setting(**guard, store::kCenterAccountsKey, text); !put) {
    log::line("mail-center", "accounts write failed: " + mail::format_mail_error(put.error()));
    return std::unexpected(storage_failure());
  }
  return {};
}

std::string center_data_prefix(std::string_view account_id) {
  return std::string(kCenterDataPrefix) + std::string(account_id) + ":";
}

std::expected<void, app::AppError> center_delete_account_data(app::AppState& state,
                                                              std::string_view account_id) {
  // The prefix ends with ":", so an id that begins another id keeps the
  // other's keys.
  const std::string prefix = center_data_prefix(account_id);
  // The lock is held from the listing to the last delete, so no other holder of it can add a row
  // for this account in between.
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(storage_failure());
  auto listed = store::store_list_settings(**guard);
  if (!listed) {
    log::line("mail-center", "settings list failed: " + mail::format_mail_error(listed.error()));
    return std::unexpected(storage_failure());
  }
  for (const auto& [key, value] : *listed) {
    if (!key.starts_with(prefix)) continue;
    if (auto deleted = store::store_delete_setting(**guard, key); !deleted) {
      log::line("mail-center",
                "account data delete failed: " + mail::format_mail_error(deleted.error()));
      // Rows deleted so far stay deleted; a repeated call lists afresh and goes on with the rest.
      return std::unexpected(storage_failure());
    }
  }
  return {};
}

// The account is taken by value because the coroutine may wait for the lock after the caller's own
// copy is gone. The state and the runtime are references and must outlive the task.
platform::Task<std::expected<void, app::AppError>> center_block_connection_accounts(
    app::AppState& state, Runtime& runtime, Account account) {
  auto acquiring = runtime.center_lock.acquire();
  // The held lock lives until the coroutine ends, so it covers the load, the store and the sweep.
  auto held = co_await std::move(acquiring);
  co_return center_block_connection_accounts_locked(state, account);
}

// The caller must already hold the runtime's center lock; otherwise another change could fall
// between the load and the store and be overwritten.
std::expected<void, app::AppError> center_block_connection_accounts_locked(app::AppState& state,
                                                                           const Account& account) {
  auto accounts = center_load_accounts(state);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<std::string> swept;
  for (auto& other : *accounts) {
    // Accounts already blocked are not skipped, so calling this again finishes a sweep that
    // stopped half way.
    if (other.connectionId != account.connectionId) continue;
    other.blocked = true;
    swept.push_back(other.id);
  }
  // The blocked list is stored before the sweep: a sweep that stops half
  // way still leaves every account of the connection blocked, so none of
  // them is used with a refused connection.
  if (auto stored = center_store_accounts(state, *accounts); !stored) return stored;
  for (const auto& id : swept) {
    if (auto deleted = center_delete_account_data(state, id); !deleted) return deleted;
  }
  return {};
}

}  // namespace kiv::center
