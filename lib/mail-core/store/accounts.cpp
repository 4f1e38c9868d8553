/*
 * Maps rows of the accounts table to `AccountConfig` and back, and deletes an account with its
 * dependent data. Reading numbers the columns from 0 and binding numbers the parameters from 1, so
 * each SQL column list has to stay in step with the code that reads or binds it. Enumerations are
 * stored as text, which the reader compares exactly. Deletion is a fixed series of steps in one
 * transaction, and a failing step returns before the commit.
 */
#include "mail-core/store/accounts.h"

#include <fmt/format.h>

#include "mail-core/store/fts.h"
#include "mail-core/store/search_bound.h"

namespace kiv::store {
namespace {

using mail::AccountConfig;
using mail::AuthMethod;
using mail::SmtpRoute;
using mail::TlsMode;

// Only the OAuth method is spelled differently in the row ("oauth2").
std::string_view stored_auth_method(AuthMethod method) {
  // Each text returned here must be one that `read_account_row` accepts; otherwise the saved
  // account would make the next listing fail. The return after the switch covers a value outside
  // the enumerators.
  switch (method) {
    case AuthMethod::password:
      return "password";
    case AuthMethod::oAuth2:
      return "oauth2";
    case AuthMethod::gmailAppPassword:
      return "gmailAppPassword";
  }
  return "password";
}

// The indexes are positions in the SELECT of `store_list_accounts`. A column added in the middle
// there shifts every later index here, including the ones written into the error texts.
AccountConfig read_account_row(Statement& row) {
  AccountConfig a;
  a.id = row.text(0);
  a.displayName = row.text(1);
  a.email = row.text(2);
  a.imapHost = row.text(3);
  a.imapPort = row.integer_in<std::uint16_t>(4);
  // Any text but the exact "startTls" reads as ssl.
  a.imapTls = row.text(5) == "startTls" ? TlsMode::startTls : TlsMode::ssl;
  a.smtpHost = row.text(6);
  a.smtpPort = row.integer_in<std::uint16_t>(7);
  a.smtpTls = row.text(8) == "startTls" ? TlsMode::startTls : TlsMode::ssl;
  std::string auth = row.text(9);
  if (auth == "password") {
    a.authMethod = AuthMethod::password;
  } else if (auth == "oauth2") {
    a.authMethod = AuthMethod::oAuth2;
  } else if (auth == "gmailAppPassword") {
    a.authMethod = AuthMethod::gmailAppPassword;
  } else {
    // Unlike the TLS columns, an unknown method has no fallback: it fails the row and with it the
    // listing.
    row.fail_row(fmt::format("Invalid auth_method \"{}\" at index: 9", auth));
  }
  a.colorIndex = row.integer_in<std::uint8_t>(10);
  a.signature = row.optional_text(11);
  a.disabled = row.flag(12);
  // Only this column decides whether `oauth` is set; the auth method read above is not consulted.
  if (auto client_id = row.optional_text(13)) {
    // Only the client id is kept; provider and scopes are not stored.
    a.oauth = mail::OAuthMeta{mail::OAuthProvider::gmail, std::move(*client_id), {}};
  }
  std::string route = row.text(14);
  if (route == "gmailDirect") {
    a.smtpRoute = SmtpRoute::gmailDirect;
  } else if (route == "system") {
    a.smtpRoute = SmtpRoute::system;
  } else {
    row.fail_row(fmt::format("Invalid smtp_route \"{}\" at index: 14", route));
  }
  a.useProxy = row.flag(15);
  return a;
}

}  // namespace

Result<std::vector<AccountConfig>> store_list_accounts(const MailStore& store) {
  auto stmt = prepare(store,
                      "SELECT id, display_name, email, imap_host, imap_port, imap_tls, smtp_host, "
                      "smtp_port, smtp_tls, auth_method, color_index, signature, disabled, "
                      "oauth_client_id, smtp_route, use_proxy FROM accounts ORDER BY id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, read_account_row);
}

Result<void> store_upsert_account(const MailStore& store, const AccountConfig& a) {
  // The conflict clause updates the row in place. INSERT OR REPLACE would delete the old row
  // first, and the cascade would take the account's folders and messages with it. A new column has
  // to be added to the column list, the VALUES, the update list and the bindings below.
  auto stmt = prepare(
      store,
      "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host, "
      "smtp_port, smtp_tls, auth_method, color_index, signature, disabled, oauth_client_id, "
      "smtp_route, use_proxy) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) "
      "ON CONFLICT(id) DO UPDATE SET display_name=excluded.display_name, "
      "email=excluded.email, imap_host=excluded.imap_host, imap_port=excluded.imap_port, "
      "imap_tls=excluded.imap_tls, smtp_host=excluded.smtp_host, "
      "smtp_port=excluded.smtp_port, smtp_tls=excluded.smtp_tls, "
      "auth_method=excluded.auth_method, color_index=excluded.color_index, "
      "signature=excluded.signature, disabled=excluded.disabled, "
      "oauth_client_id=excluded.oauth_client_id, smtp_route=excluded.smtp_route, "
      "use_proxy=excluded.use_proxy");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Stays empty when the account has no `oauth`. The update sets this column too, so saving such
  // an account over an existing row drops the client id stored earlier.
  std::optional<std::string> client_id;
  if (a.oauth) client_id = a.oauth->clientId;
  stmt->bind_text(1, a.id)
      .bind_text(2, a.displayName)
      .bind_text(3, a.email)
      .bind_text(4, a.imapHost)
      .bind_int(5, a.imapPort)
      .bind_text(6, mail::tls_mode_name(a.imapTls))
      .bind_text(7, a.smtpHost)
      .bind_int(8, a.smtpPort)
      .bind_text(9, mail::tls_mode_name(a.smtpTls))
      .bind_text(10, stored_auth_method(a.authMethod))
      .bind_int(11, a.colorIndex)
      .bind_optional_text(12, a.signature)
      .bind_int(13, a.disabled ? 1 : 0)
      .bind_optional_text(14, client_id)
      .bind_text(15, mail::smtp_route_name(a.smtpRoute))
      .bind_int(16, a.useProxy ? 1 : 0);
  return stmt->run();
}

Result<void> store_delete_account(const MailStore& store, std::string_view account_id) {
  auto tx = Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Runs while the account's message rows still exist; the delete of the account row further down
  // removes them by cascade.
  if (auto removed = store_fts_remove_account(store, account_id); !removed) return removed;
  // Queued flag pushes carry the id without a foreign key; left behind they
  // would be replayed against a new account that reuses the id.
  auto pending = prepare(store, "DELETE FROM pending_ops WHERE account_id=?1");
  if (!pending) return std::unexpected(std::move(pending.error()));
  pending->bind_text(1, account_id);
  if (auto deleted = pending->run(); !deleted) return deleted;
  // SQLite carries out the cascade only on a connection with foreign key enforcement switched on.
  // Without it this would remove the account row alone.
  auto stmt = prepare(store, "DELETE FROM accounts WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  if (auto deleted = stmt->run(); !deleted) return deleted;
  // The cascade queued the removed messages for the search bound.
  if (auto forgotten = forget_removed_in_search_bound(store); !forgotten) return forgotten;
  // The deletion counts as done only when the commit succeeds, so its result is the function's
  // result.
  return tx->commit();
}

}  // namespace kiv::store
