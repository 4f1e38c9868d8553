#include "app/center/accounts.h"

#include "base/log.h"
#include "mail-core/store/settings.h"

namespace kiv::center {
namespace {

Account read_account(json::RecordReader& r) {
  Account a;
  a.id = r.required<std::string>("id");
  a.connectionId = r.required<std::string>("connectionId");
  a.origin = r.required<std::string>("origin");
  a.subject = r.required<std::string>("subject");
  a.email = r.required<std::string>("email");
  a.displayName = r.required<std::string>("displayName");
  a.disabled = r.required<bool>("disabled");
  a.blocked = r.required<bool>("blocked");
  return a;
}

app::AppError storage_failure() { return app::AppError("STORAGE", kCenterStorageMessage); }

}  // namespace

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
    json::RecordReader r(root[i], "Account", &*doc, json::Path{i});
    Account a = read_account(r);
    if (auto done = r.finish(json::Unknown::ignore); !done) {
      return std::unexpected(std::move(done.error()));
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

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
    auto guard = state.store.lock();
    if (!guard) return std::unexpected(storage_failure());
    auto read = store::store_get_setting(**guard, store::kCenterAccountsKey);
    if (!read) {
      log::line("center_accounts", mail::format_mail_error(read.error()));
      return std::unexpected(storage_failure());
    }
    stored = std::move(*read);
  }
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
  std::erase_if(*accounts, [](const Account& a) { return a.disabled || a.blocked; });
  return std::move(*accounts);
}

}  // namespace kiv::center
