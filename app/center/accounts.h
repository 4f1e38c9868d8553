// The connected mail-center mailboxes as stored under the settings key
// "mail-center:accounts" (a JSON array of `Account` records).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/center/runtime.h"
#include "app/error.h"
#include "base/json.h"

namespace kiv::center {

struct Account {
  std::string id;
  std::string connectionId;
  std::string origin;
  std::string subject;
  std::string email;
  std::string displayName;
  bool blocked = false;
  bool disabled = false;

  bool operator==(const Account&) const = default;
};

// The stored list: an array of records named "struct Account" in errors.
std::expected<std::vector<Account>, json::JsonError> parse_center_accounts(std::string_view text);

// The list entry the sidebar gets, every field of the record.
json::Value center_account_to_json(const Account& account);

// The stored accounts, read under the store lock; an absent entry is an
// empty list. A poisoned lock, a failed read or a list that does not
// decode is `STORAGE` "邮件中心操作失败，请重试。".
std::expected<std::vector<Account>, app::AppError> center_load_accounts(app::AppState& state);

// The AI back end's reader: on a connection of the caller's, the stored
// mailboxes that are neither disabled nor blocked, in stored order. A store
// failure is the error's display text; a list that does not decode, the
// JSON reader's message with its position.
std::expected<std::vector<Account>, std::string> load_center_accounts(
    const store::MailStore& store);

inline constexpr std::string_view kCenterStorageMessage = "邮件中心操作失败，请重试。";

// Every key an account owns (cached answers, local drafts) begins with
// "mail-center:data:" + id + ":".
inline constexpr std::string_view kCenterDataPrefix = "mail-center:data:";
std::string center_data_prefix(std::string_view account_id);

// The first stored account with exactly this id, blocked and disabled ones
// included; none is MAIL_NOT_FOUND.
std::expected<Account, app::AppError> center_find_account(app::AppState& state,
                                                          std::string_view account_id);

// The snapshot an operation holds is still usable: the stored account is
// active and has the same connection, subject, address and origin (its
// name may differ). Otherwise MAIL_AUTH_REQUIRED.
std::expected<void, app::AppError> center_verify_account(app::AppState& state,
                                                         const Account& snapshot);

// Replaces the stored list whole.
std::expected<void, app::AppError> center_store_accounts(app::AppState& state,
                                                         const std::vector<Account>& accounts);

// Deletes every key of the account's key space in one sweep under the store
// lock; the first failure ends it (STORAGE).
std::expected<void, app::AppError> center_delete_account_data(app::AppState& state,
                                                              std::string_view account_id);

// Blocks every account of the given account's connection and deletes their
// data, under `center_lock` (waited for here). The blocked list is stored
// first, so a failed sweep still leaves them blocked.
platform::Task<std::expected<void, app::AppError>> center_block_connection_accounts(
    app::AppState& state, Runtime& runtime, Account account);
// The same for a caller that already holds `center_lock`.
std::expected<void, app::AppError> center_block_connection_accounts_locked(app::AppState& state,
                                                                           const Account& account);

}  // namespace kiv::center
