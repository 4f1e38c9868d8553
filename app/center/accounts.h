// The connected mail-center mailboxes as stored under the settings key
// "mail-center:accounts" (a JSON array of `Account` records).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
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
  bool disabled = false;
  bool blocked = false;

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

}  // namespace kiv::center
