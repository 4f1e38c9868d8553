/*
 * Carries out the account commands: list, add, update, re-authenticate, delete and two connection
 * tests. Add, re-authenticate and delete run their steps in a "_locked" coroutine under the Google
 * AI lock; list and update take only the store lock. Where both are needed, the store lock is
 * taken inside the other and is not held across an await. Blocking IMAP and SMTP work goes through
 * the runtime's pool, and its errors travel as MailError until the command maps them into its
 * Envelope. Commands that change an account raise account_generation once the change has
 * succeeded.
 */
#include "app/commands/accounts.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/accounts/google_ai.h"
#include "app/accounts/oauth.h"
#include "app/secrets.h"
#include "mail-core/gmail_rules.h"
#include "mail-core/network_proxy.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"
#include "mail-imap/connection.h"
#include "mail-smtp/system_network.h"

namespace kiv::app {
namespace {

using mail::AccountConfig;
using mail::MailError;
template <class T>
using MailResult = std::expected<T, MailError>;

constexpr std::size_t kMaxPasswordBytes = 65'536;

Envelope mail_failure(const MailError& error) { return Envelope::failure(map_mail_error(error)); }

Envelope refusal(const mail::GmailRuleRefusal& r) {
  return Envelope::failure(AppError(r.code, r.message));
}

Envelope done() { return Envelope::success(true); }

// One diagnostic line: "[area] CODE", never the error's own text.
void log_code(std::string_view prefix, const AppError& error) {
  std::string line = std::string(prefix) + error.code + "\n";
  // The line goes out in a single call, so lines from different threads do not mix halfway.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

MailError storage_lock() { return MailError::internal("storage lock"); }

// Holds the store lock for the read alone and returns the rows by value, so a caller can await
// afterwards. By then the rows are a snapshot, not the current state of the table.
MailResult<std::vector<AccountConfig>> list_under_lock(AppState& state) {
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(storage_lock());
  return store::store_list_accounts(**guard);
}

// Moves the match out and leaves a moved-from entry in the list, so a list must not be searched
// twice for the same id.
std::optional<AccountConfig> find_account(std::vector<AccountConfig>& accounts,
                                          std::string_view id) {
  auto found = std::ranges::find_if(accounts, [&](const AccountConfig& a) { return a.id == id; });
  if (found == accounts.end()) return std::nullopt;
  return std::move(*found);
}

// Runs a blocking mail job; a job that throws ends without a result, which
// is the internal error `lost` + what it said.
template <class F>
platform::Task<MailResult<void>> run_blocking(platform::AsyncRuntime& runtime, std::string lost,
                                              F body) {
  // Body and prefix move into the job, which therefore uses nothing from this coroutine's frame.
  // With the prefix "join: ", a body that throws an exception saying "x" yields the internal error
  // "join: x"; side_error later recognises a lost job by that prefix.
  std::move_only_function<MailResult<void>()> job(
      [body = std::move(body), lost = std::move(lost)]() mutable -> MailResult<void> {
        try {
          return body();
        } catch (const std::exception& e) {
          return std::unexpected(MailError::internal(lost + e.what()));
        } catch (...) {
          return std::unexpected(MailError::internal(lost + "task failed"));
        }
      });
  auto result = co_await runtime.blocking(std::move(job));
  co_return result;
}

// The account's pooled session ends: taken out of the pool and logged out.
platform::Task<void> end_pooled_session(AppState& state, platform::AsyncRuntime& runtime,
                                        std::string id) {
  // The job gets its own copy of the imap handle, so the pool thread does not reach through state.
  auto imap = state.imap;
  std::move_only_function<void()> job([imap, id = std::move(id)] {
    try {
      imap->logout(id);
    } catch (...) {
      // No outcome: the session is gone either way.
    }
  });
  co_await runtime.blocking(std::move(job));
}

// Works out the disabled flag that account_list replies with. An app-password account is judged by
// its own validity check alone; with any other sign-in method, the gmailDirect route or an
// unsupported Gmail setup marks it disabled.
bool adjusted_disabled(const AccountConfig& a) {
  if (a.disabled) return true;
  if (a.authMethod == mail::AuthMethod::gmailAppPassword) {
    return !mail::is_valid_gmail_app_password_config(a);
  }
  return a.smtpRoute == mail::SmtpRoute::gmailDirect || mail::is_unsupported_gmail_account(a);
}

// An account that is or was Gmail keeps its connection identity.
bool keeps_gmail_identity(const AccountConfig& e, const AccountConfig& n) {
  if (n.email != e.email || n.imapHost != e.imapHost || n.smtpHost != e.smtpHost ||
      n.imapPort != e.imapPort || n.imapTls != e.imapTls) {
    return false;
  }
  // An app-password account may change its SMTP port, TLS mode and route as long as it stays an
  // app-password Gmail account: moving its smtpPort from 465 to 587 passes here. On other accounts
  // the same move returns false, because those fields and the sign-in method must then match as
  // well.
  if (e.authMethod == mail::AuthMethod::gmailAppPassword && mail::is_gmail_account(n)) {
    if (n.authMethod != mail::AuthMethod::gmailAppPassword) return false;
  } else if (n.smtpPort != e.smtpPort || n.smtpTls != e.smtpTls || n.smtpRoute != e.smtpRoute ||
             n.authMethod != e.authMethod) {
    return false;
  }
  // Both sides have an OAuth section or neither does. When both do, provider and clientId must
  // agree; nothing else in the section is compared.
  if (e.oauth.has_value() != n.oauth.has_value()) return false;
  return !e.oauth ||
         (e.oauth->provider == n.oauth->provider && e.oauth->clientId == n.oauth->clientId);
}

// Steps 6 to 11 of the add, under the Google AI lock.
platform::Task<MailResult<void>> add_locked(AppState& state, platform::AsyncRuntime& runtime,
                                            const AccountConfig& cfg, const std::string& password) {
  auto listed = list_under_lock(state);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // An id already in use is not refused as such and goes on to the upsert below. The refusal
  // applies only when the stored or the new account is an unsupported Gmail one.
  if (auto existing = find_account(*listed, cfg.id);
      existing &&
      (mail::is_unsupported_gmail_account(*existing) || mail::is_unsupported_gmail_account(cfg))) {
    co_return std::unexpected(MailError::invalid_argument("Account already exists"));
  }
  // The login comes before anything is stored, so a wrong password or host leaves neither a secret
  // nor a row behind. The lambda copies cfg and password because it runs on a pool thread.
  auto login = run_blocking(runtime, "join: ", [imap = state.imap, cfg, password] {
    return imap->imap_login(cfg, cfg.email, password);
  });
  auto logged_in = co_await std::move(login);
  if (!logged_in) co_return std::unexpected(std::move(logged_in.error()));
  // The secret goes in ahead of the row, so an account does not appear in the store before its
  // password can be found.
  auto setting = state.secrets->set(cfg.id, password);
  auto stored = co_await std::move(setting);
  if (!stored) co_return std::unexpected(secret_store_mail_error(stored.error()));
  {
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(storage_lock());
    if (auto saved = store::store_upsert_account(**guard, cfg); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  // Raised only after the row is saved; each early return above leaves it unchanged.
  state.account_generation.fetch_add(1);
  co_return MailResult<void>{};
}

platform::Task<MailResult<void>> reauthenticate_locked(AppState& state,
                                                       platform::AsyncRuntime& runtime,
                                                       const std::string& id,
                                                       std::string password) {
  auto listed = list_under_lock(state);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto account = find_account(*listed, id);
  if (!account) co_return std::unexpected(MailError::not_found("account"));
  // The stored account is checked against the Gmail rules before its sign-in method is looked at,
  // so a refused account that uses OAuth gets the Gmail refusal and not needs_reauth.
  if (mail::validate_gmail_account_config(*account)) {
    // Whatever rule refused it, the answer is the Gmail refusal.
    co_return std::unexpected(MailError::auth(std::string(mail::kGmailNotSupported)));
  }
  // A password cannot renew an OAuth2 sign-in, so this ends before any session or stored secret is
  // touched.
  if (account->authMethod == mail::AuthMethod::oAuth2) {
    co_return std::unexpected(MailError::needs_reauth());
  }
  auto normalized = mail::normalize_gmail_app_password(account->authMethod, std::move(password));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto login = run_blocking(
      runtime, "login task failed: ", [imap = state.imap, cfg = *account, secret = *normalized] {
        // Logout and login share one job, so the session opened with the old password is ended
        // before the new password is tried. If the logout throws, run_blocking turns that into an
        // error and no login follows.
        imap->logout(cfg.id);
        return imap->imap_login(cfg, cfg.email, secret);
      });
  auto logged_in = co_await std::move(login);
  if (!logged_in) co_return std::unexpected(std::move(logged_in.error()));
  // Stored only after the server accepted it, so a mistyped password leaves the old secret in
  // place. The normalized text is moved away here and must not be read afterwards.
  auto setting = state.secrets->set(id, std::move(*normalized));
  auto stored = co_await std::move(setting);
  if (!stored) co_return std::unexpected(secret_store_mail_error(stored.error()));
  // A token cached for the old credentials must not outlive them.
  if (auto dropped = forget_access_token(state, id); !dropped)
    co_return std::unexpected(std::move(dropped.error()));
  co_return MailResult<void>{};
}

platform::Task<MailResult<void>> delete_locked(AppState& state, platform::AsyncRuntime& runtime,
                                               const std::string& id) {
  // The order matters: session, password, Google AI authorization, cached token, settings, and the
  // account row last. A failure at any earlier step returns with the row still stored, so the
  // account stays in the list and its id can be given to another delete.
  co_await end_pooled_session(state, runtime, id);
  auto removing = state.secrets->remove(id);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(secret_store_mail_error(removed.error()));
  auto forgetting = forget_google_ai_authorization(state, id);
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) co_return std::unexpected(std::move(forgotten.error()));
  if (auto dropped = forget_access_token(state, id); !dropped) {
    co_return std::unexpected(std::move(dropped.error()));
  }
  // Taken after the last await, so the task never suspends with the store locked. One hold covers
  // both settings and the row.
  auto guard = state.store.lock();
  if (!guard) co_return std::unexpected(storage_lock());
  // Keys match the id exactly: "acc-1" never takes "acc-10"'s records.
  for (auto prefix : {store::kGmailAiConsentPrefix, store::kNotifyCursorPrefix}) {
    if (auto deleted = store::store_delete_setting(**guard, std::string(prefix) + id); !deleted) {
      co_return std::unexpected(std::move(deleted.error()));
    }
  }
  if (auto deleted = store::store_delete_account(**guard, id); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  co_return MailResult<void>{};
}

// The checks both tests make before any connection: the Gmail rules, then
// the app-password form.
std::expected<std::string, Envelope> test_inputs(const AccountConfig& cfg, std::string password) {
  if (auto refused = mail::validate_gmail_account_config(cfg)) {
    return std::unexpected(refusal(*refused));
  }
  // Both tests must log in with the normalized form, so that is returned in place of the text the
  // caller passed.
  auto normalized = mail::normalize_gmail_app_password(cfg.authMethod, std::move(password));
  if (!normalized) return std::unexpected(mail_failure(normalized.error()));
  return std::move(*normalized);
}

// The test's IMAP login on the blocking pool; "join: " when the job is lost.
platform::Task<MailResult<void>> imap_test(platform::AsyncRuntime& runtime, AccountConfig cfg,
                                           std::string password) {
  auto login =
      run_blocking(runtime, "join: ", [cfg = std::move(cfg), password = std::move(password)] {
        return check_imap_login(cfg, password, imap::ImapClientOptions{});
      });
  auto result = co_await std::move(login);
  co_return result;
}

// A test side's failure: a lost job keeps its own "join: " text; every
// other failure is logged by its code and answered with the class message.
AppError side_error(std::string_view prefix, const MailError& error) {
  // The kind is tested along with the prefix, so an error of another kind whose detail happens to
  // start with "join: " is still mapped and logged. A lost job returns here without a log line.
  if (error.kind == mail::MailErrorKind::Internal && error.detail.starts_with("join: ")) {
    return AppError("INTERNAL", error.detail);
  }
  AppError mapped = map_mail_error(error);
  log_code(prefix, mapped);
  return mapped;
}

json::Value side_result(std::string_view prefix, const MailResult<void>& outcome) {
  // A null stands for a side that passed; a failed side becomes an object with code and message.
  if (outcome) return nullptr;
  AppError error = side_error(prefix, outcome.error());
  json::Value v = json::Value::object();
  v["code"] = error.code;
  v["message"] = error.message;
  return v;
}

}  // namespace

// The argument reader wants its failures as plain text, so only the message of the mail error is
// kept.
std::expected<AccountConfig, std::string> ArgReader<AccountConfig>::read(const json::Value& v) {
  auto read = mail::read_account_config(v);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The account is written as given: the disabled flag is not adjusted here, so the reply to an add
// or update can differ from what account_list shows for the same row.
Envelope write_account_reply(std::expected<AccountConfig, AppError> outcome) {
  if (!outcome) return Envelope::failure(std::move(outcome.error()));
  return Envelope::success(mail::account_config_to_json(*outcome));
}

// "acc-1" passes, while "" and "a:1" fail. account_update applies this only when no row has the
// id, so a stored account whose id contains a colon can still be edited.
bool is_valid_new_account_id(std::string_view id) {
  return !id.empty() && id.find(':') == std::string_view::npos;
}

std::expected<void, MailError> check_imap_login(const AccountConfig& account,
                                                std::string_view password,
                                                const imap::ImapClientOptions& options) {
  // A pool made for this one login keeps the check apart from the app's shared sessions, which a
  // test must not replace or end.
  auto pool = imap::create_imap_session_pool(options);
  // The pool and its session are dropped here; no LOGOUT is sent.
  return imap::imap_login(*pool, account, account.email, password);
}

std::expected<void, MailError> check_smtp_connection(const AccountConfig& account,
                                                     std::string_view password,
                                                     smtp::SmtpNetwork& network,
                                                     smtp::Clock::duration limit) {
  // One deadline covers connect, NOOP and QUIT together. With a limit of 10 s and a connect that
  // takes 7 s, the other two share the remaining 3 s.
  const auto deadline = smtp::Clock::now() + limit;
  auto timed_out = [&] { return smtp::Clock::now() >= deadline; };
  const MailError timeout = MailError::network("SMTP authentication timeout");
  auto session = smtp::smtp_connect(account, account.email, password, network, deadline);
  // Once the deadline has passed, the timeout replaces whatever error the connect gave, so a stall
  // reads the same wherever it struck.
  if (!session) return std::unexpected(timed_out() ? timeout : std::move(session.error()));
  auto noop = session->client->noop(deadline);
  // QUIT runs before the NOOP result is looked at, so the session is closed on either outcome;
  // QUIT's own result is ignored. Time is then tested first, so even a NOOP that succeeded is
  // reported as a timeout past the deadline.
  session->client->quit(deadline);
  if (timed_out()) return std::unexpected(timeout);
  if (!noop) return std::unexpected(MailError::network("SMTP NOOP failed"));
  return {};
}

namespace commands {

platform::Task<Envelope> account_list(AppState& state) {
  MailResult<std::vector<AccountConfig>> listed;
  {
    // The lock covers the read alone; flags and JSON are worked out on the copied rows after the
    // block ends.
    auto guard = state.store.lock();
    if (!guard) co_return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
    listed = store::store_list_accounts(**guard);
  }
  if (!listed) co_return mail_failure(listed.error());
  json::Value data = json::Value::array();
  for (auto& account : *listed) {
    // Only the reply says so; the stored row keeps its value.
    account.disabled = adjusted_disabled(account);
    data.push_back(mail::account_config_to_json(account));
  }
  co_return Envelope::success(std::move(data));
}

platform::Task<Envelope> account_add(AppState& state, platform::AsyncRuntime& runtime,
                                     AccountConfig cfg, std::string password) {
  // These checks need no lock or connection, so bad input is answered without waiting for either.
  // The Gmail rules come first: a config that breaks them and also lacks a host gets the Gmail
  // refusal.
  if (auto refused = mail::validate_gmail_account_config(cfg)) co_return refusal(*refused);
  auto normalized = mail::normalize_gmail_app_password(cfg.authMethod, std::move(password));
  if (!normalized) co_return mail_failure(normalized.error());
  if (cfg.email.empty() || cfg.imapHost.empty() || cfg.smtpHost.empty()) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kEmptyAddressOrHost));
  }
  // Tested on the normalized text, so input that normalizing reduces to nothing is refused as
  // well.
  if (normalized->empty())
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kEmptyPassword));
  if (!is_valid_new_account_id(cfg.id)) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kInvalidAccountId));
  }
  MailResult<void> outcome;
  {
    auto locking = lock_google_ai();
    // The guard must live until add_locked has finished. It keeps the duplicate check, login,
    // secret and row together against the other commands that take this lock.
    GoogleAiGuard held = co_await std::move(locking);
    // cfg and the password go in by reference; both live in this frame until the await returns.
    auto adding = add_locked(state, runtime, cfg, *normalized);
    outcome = co_await std::move(adding);
  }
  if (!outcome) {
    AppError error = map_mail_error(outcome.error());
    log_code("[account_add] ", error);
    co_return Envelope::failure(std::move(error));
  }
  co_return write_account_reply(std::move(cfg));
}

Envelope account_update(AppState& state, AccountConfig cfg) {
  // Held from the read to the save, so no other store change can slip in between looking up the
  // existing row and writing the new one. No login is made and the stored password is not touched.
  auto guard = state.store.lock();
  if (!guard) return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
  auto listed = store::store_list_accounts(**guard);
  if (!listed) return mail_failure(listed.error());
  const auto existing = find_account(*listed, cfg.id);
  // Applies to new and stored accounts alike, so it stands ahead of the split below.
  if (cfg.smtpRoute == mail::SmtpRoute::gmailDirect &&
      cfg.authMethod != mail::AuthMethod::gmailAppPassword) {
    return Envelope::failure(AppError("INVALID_ARGUMENT", mail::kDirectRouteNeedsAppPassword));
  }
  const AppError gmail_refused(mail::kGmailNotSupportedCode, mail::kGmailNotSupportedMessage);
  if (!existing) {
    // This command never creates a Gmail account.
    if (mail::is_unsupported_gmail_account(cfg)) return Envelope::failure(gmail_refused);
    if (!is_valid_new_account_id(cfg.id)) {
      return Envelope::failure(AppError("INVALID_ARGUMENT", kInvalidAccountId));
    }
  } else if ((mail::is_unsupported_gmail_account(*existing) ||
              mail::is_unsupported_gmail_account(cfg)) &&
             !keeps_gmail_identity(*existing, cfg)) {
    // The condition looks at both the stored and the new account, so it catches an update that
    // leads into unsupported Gmail as well as one that leads out of it. Edits that keep the
    // connection identity go on to the save.
    return Envelope::failure(gmail_refused);
  }
  // Only the step from off to on is checked, so an account that already uses the proxy can still
  // be edited while the proxy lookup would fail.
  if (cfg.useProxy && (!existing || !existing->useProxy)) {
    // The proxy must exist once the account starts to use it.
    if (auto proxy = mail::current_network_proxy(true); !proxy) return mail_failure(proxy.error());
  }
  if (auto saved = store::store_upsert_account(**guard, cfg); !saved) {
    return mail_failure(saved.error());
  }
  // Releases the store lock now instead of at the return; the counter and the reply do not need
  // it.
  guard.reset();
  state.account_generation.fetch_add(1);
  return write_account_reply(std::move(cfg));
}

platform::Task<Envelope> account_reauthenticate(AppState& state, platform::AsyncRuntime& runtime,
                                                std::string id, std::string password) {
  // Refused before any lock is taken. The size counts bytes, not characters: 65,536 pass and
  // 65,537 do not.
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    co_return mail_failure(MailError::invalid_argument("password required"));
  }
  MailResult<void> outcome;
  {
    auto locking = lock_google_ai();
    GoogleAiGuard held = co_await std::move(locking);
    // id goes in by reference and stays alive in this frame through the await; the password is
    // moved, since nothing here reads it again.
    auto reauthenticating = reauthenticate_locked(state, runtime, id, std::move(password));
    outcome = co_await std::move(reauthenticating);
  }
  if (!outcome) co_return mail_failure(outcome.error());
  // Reached only on success, after the Google AI lock has been released; a failed renewal leaves
  // the counter as it was.
  state.account_generation.fetch_add(1);
  co_return done();
}

platform::Task<Envelope> account_delete(AppState& state, platform::AsyncRuntime& runtime,
                                        std::string id) {
  // An empty id would turn the setting keys in delete_locked into bare prefixes, so it is stopped
  // here.
  if (id.empty()) co_return Envelope::failure(AppError("INVALID_ARGUMENT", kEmptyId));
  MailResult<void> outcome;
  {
    auto locking = lock_google_ai();
    GoogleAiGuard held = co_await std::move(locking);
    auto deleting = delete_locked(state, runtime, id);
    outcome = co_await std::move(deleting);
  }
  if (!outcome) co_return mail_failure(outcome.error());
  state.account_generation.fetch_add(1);
  co_return done();
}

platform::Task<Envelope> test_account(platform::AsyncRuntime& runtime, AccountConfig cfg,
                                      std::string password) {
  // With no AppState at hand, this command can neither save the account nor disturb the pooled
  // sessions.
  auto inputs = test_inputs(cfg, std::move(password));
  if (!inputs) co_return std::move(inputs.error());
  auto testing = imap_test(runtime, std::move(cfg), std::move(*inputs));
  auto outcome = co_await std::move(testing);
  if (outcome) co_return done();
  co_return Envelope::failure(side_error("[test_account] IMAP ", outcome.error()));
}

platform::Task<Envelope> account_check(platform::AsyncRuntime& runtime, AccountConfig cfg,
                                       std::string password) {
  auto inputs = test_inputs(cfg, std::move(password));
  if (!inputs) co_return std::move(inputs.error());
  // cfg and the password are copied here, where test_account moves them, because the SMTP job
  // below needs both again.
  auto testing = imap_test(runtime, cfg, *inputs);
  auto imap_outcome = co_await std::move(testing);
  // The SMTP side runs after the IMAP side, whatever its result.
  auto sending = run_blocking(runtime, "join: ", [cfg, secret = std::move(*inputs)] {
    // Built inside the job, so the network object lives on the pool thread's stack for as long as
    // the check borrows it.
    smtp::SystemSmtpNetwork network(smtp::SystemNetworkOptions{});
    return check_smtp_connection(cfg, secret, network, kSmtpCheckLimit);
  });
  auto smtp_outcome = co_await std::move(sending);
  json::Value data = json::Value::object();
  data["imap"] = side_result("[account_check] IMAP ", imap_outcome);
  data["smtp"] = side_result("[account_check] SMTP ", smtp_outcome);
  // Once both sides have run, the envelope is a success even if both logins failed; a caller must
  // look at "imap" and "smtp" to learn the outcome.
  co_return Envelope::success(std::move(data));
}

}  // namespace commands
}  // namespace kiv::app
