// The account commands through kiv-invoke, on a real store file and vault,
// against Dovecot, aiosmtpd and tinyproxy (and scripted peers for what real
// servers will not do). The child trusts the test CA the way any OpenSSL
// program does, through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "kiv-core-keyring/file_vault.h"
#include "mail-core/account_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/redirect_proxy.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::mail::AccountConfig;
using kiv::testing::InvokeSession;

const Value kTrue = Value::parse(R"({"ok":true,"data":true})");

// A command that ran and failed still resolves, with "ok" false. A "reject" is something else: see
// the missing password in AccountReauthenticate.
Value failure(std::string_view code, std::string_view message) {
  return Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Replies are compared whole, so these texts must match the program's wording to the letter.
const std::string kAuthFailed = "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。";
const std::string kGeneric = "操作失败：请稍后重试。";
const std::string kGmailRefused = "当前版本暂不支持 Gmail，请使用其他邮箱。";
const std::string kProxyMissing = "请先在网络设置中保存代理地址。";

Value side(std::string_view code, std::string_view message) {
  return Value{{"code", code}, {"message", message}};
}

// Each side is null when it passed and a code with a message when it failed. "ok" stays true
// either way, because the check itself was carried out.
Value check_reply(Value imap, Value smtp) {
  return Value{{"ok", true}, {"data", {{"imap", std::move(imap)}, {"smtp", std::move(smtp)}}}};
}

// The count of `needle` in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every row of every table (the full-text table through its own rows, not
// its shadow tables), each value as SQL quote() gives it.
std::map<std::string, std::vector<std::string>> dump_tables(const fs::path& db) {
  // An empty map means that the file could not be opened, so callers should check that a table
  // they count on has rows before they compare two dumps.
  std::map<std::string, std::vector<std::string>> out;
  sqlite3* handle = nullptr;
  // SQLite can hand back a handle even when opening fails, so it is closed on this path too.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return out;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* list = nullptr;
  // The first pattern leaves out SQLite's own tables, such as its autoincrement counters. The
  // second drops the full-text tables by prefix, and fts_index is let back in by name.
  sqlite3_prepare_v2(handle,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                     "'sqlite_%' AND (name NOT LIKE 'fts_%' OR name='fts_index') ORDER BY name",
                     -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  }
  sqlite3_finalize(list);
  for (const auto& table : tables) {
    sqlite3_stmt* rows = nullptr;
    // The rowid is both the first column and the sort key: two dumps are equal only if the rows
    // also kept their rowids, and the order does not depend on the query plan.
    std::string sql = "SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid";
    sqlite3_prepare_v2(handle, sql.c_str(), -1, &rows, nullptr);
    // Creates the entry before any row is read, so an empty table is in the map too, and a table
    // that appears or disappears makes two dumps differ.
    auto& dumped = out[table];
    while (rows && sqlite3_step(rows) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(rows); ++i) {
        const unsigned char* text = sqlite3_column_text(rows, i);
        // SQL NULL arrives as a null pointer, which std::string must not be given.
        row += (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL") + "|";
      }
      dumped.push_back(std::move(row));
    }
    sqlite3_finalize(rows);
  }
  sqlite3_close(handle);
  return out;
}

// Runs the account commands against mail servers and two proxies that the whole suite shares. What
// a command did is checked from outside the child: rows in the store file, entries in the vault
// and the logins that Dovecot reports.
class AccountsIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() {
    // Google's names too: app-password accounts must name them, and the
    // redirecting proxy brings them to these servers.
    kiv::testing::MailServersOptions options;
    options.ca_prefix = "kiv-accounts-ca";
    options.subject_alt_names = "DNS:localhost,IP:127.0.0.1,DNS:imap.gmail.com,DNS:smtp.gmail.com";
    // carol's two passwords differ so that one side can fail alone. bob is no SMTP user at all, so
    // a command that accepts him has not logged in to SMTP. gm's password has the sixteen letters
    // of an app password.
    options.smtp_users = {{"alice@example.test", "alice-secret"},
                          {"carol@example.test", "carol-smtp"},
                          {"gm@example.test", "abcdefghijklmnop"}};
    start_mail_servers({{"alice@example.test", "alice-secret"},
                        {"bob@example.test", "bob-secret"},
                        {"carol@example.test", "carol-imap"},
                        {"gm@example.test", "abcdefghijklmnop"}},
                       options);
    // A fatal failure in a called function returns from that function alone. Without this check
    // the set-up would go on and ask for ports of servers that never started.
    if (::testing::Test::HasFatalFailure()) return;
    auto proxy = kiv::testing::HttpProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = new kiv::testing::HttpProxy(std::move(*proxy));
    // Leads the standard TLS ports to the local servers: a request for imap.gmail.com:993 ends at
    // the test's Dovecot, whose certificate carries that name.
    redirect_ = new kiv::testing::RedirectProxy(
        {{993, mail_servers().imap.tls_port()}, {465, mail_servers().smtp.tls_port()}});
  }
  static void TearDownTestSuite() {
    // The proxies go before the servers they forward to. Both pointers may still be null if the
    // set-up stopped early, which delete allows.
    delete redirect_;
    delete proxy_;
    stop_servers();
  }

  // Reads the store file over a connection of its own, so it shows what was really saved, also
  // while the child is running. A store that cannot be read gives an empty list.
  std::vector<AccountConfig> stored_accounts() const {
    auto store = kiv::store::open_store_connection(db().string());
    if (!store) return {};
    auto listed = kiv::store::store_list_accounts(*store);
    return listed ? *listed : std::vector<AccountConfig>{};
  }

  // Whether Dovecot holds a connection logged in as `user`; waits (bounded)
  // for the answer to become `expected`.
  bool session_of(const std::string& user, bool expected) const {
    // The result is the last state seen. After a timeout it is therefore the opposite of
    // `expected`, which is why absence is written as EXPECT_FALSE(session_of(user, false)).
    bool present = !expected;
    (void)eventually([&] {
      auto who = mail_servers().imap.doveadm({"who"});
      present = who && who->find(user) != std::string::npos;
      return present == expected;
    });
    return present;
  }

  // Dovecot's line for `user` in "doveadm who" (its connections and pids).
  static std::string who_line(const std::string& user) {
    // An empty string means that the user has no connection. The line contains process ids, so two
    // equal lines stand for the same connection and not just for the same number of them.
    auto who = mail_servers().imap.doveadm({"who"});
    if (!who) return "<doveadm failed>";
    auto at = who->find(user);
    if (at == std::string::npos) return "";
    return who->substr(at, who->find('\n', at) - at);
  }

  // Bounded in time, not in tries (a doveadm call is slow on a loaded
  // machine), and long enough for a sanitizer build beside other work.
  template <class F>
  static bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // An account that breaks no rule, for tests to change one field at a time. `imap_tls` picks the
  // IMAP port as well, but SMTP stays on TLS: a STARTTLS test has to set smtpPort and smtpTls
  // itself.
  static AccountConfig plain(std::string id, std::string user,
                             kiv::mail::TlsMode imap_tls = kiv::mail::TlsMode::ssl) {
    AccountConfig a;
    a.id = std::move(id);
    a.displayName = "Test";
    a.email = std::move(user);
    a.imapHost = "127.0.0.1";
    a.imapTls = imap_tls;
    a.imapPort = imap_tls == kiv::mail::TlsMode::ssl ? mail_servers().imap.tls_port()
                                                     : mail_servers().imap.plain_port();
    a.smtpHost = "127.0.0.1";
    a.smtpPort = mail_servers().smtp.tls_port();
    a.smtpTls = kiv::mail::TlsMode::ssl;
    a.colorIndex = 2;
    return a;
  }

  // Meets the rules for a Gmail app-password account exactly, down to the lower-case host names.
  // useProxy is on because these names reach the test's servers only through the redirecting
  // proxy.
  static AccountConfig app_password(std::string id) {
    AccountConfig a;
    a.id = std::move(id);
    a.displayName = "Google";
    a.email = "gm@example.test";
    a.imapHost = "imap.gmail.com";
    a.imapPort = 993;
    a.smtpHost = "smtp.gmail.com";
    a.smtpPort = 465;
    a.authMethod = kiv::mail::AuthMethod::gmailAppPassword;
    a.useProxy = true;
    return a;
  }

  static Value json_of(const AccountConfig& a) { return kiv::mail::account_config_to_json(a); }
  // The arguments that test_account, account_check and account_add have in common.
  static Value with_password(const AccountConfig& a, std::string_view password) {
    return Value{{"cfg", json_of(a)}, {"password", password}};
  }

  static kiv::testing::HttpProxy* proxy_;
  static kiv::testing::RedirectProxy* redirect_;
};

kiv::testing::HttpProxy* AccountsIntegration::proxy_ = nullptr;
kiv::testing::RedirectProxy* AccountsIntegration::redirect_ = nullptr;

// Compares the two commands that try an account without saving it: test_account logs in to IMAP
// alone, while account_check tries both sides and reports on each.
TEST_F(AccountsIntegration, TestAccountAndAccountCheck) {
  auto s = start();
  auto alice = plain("probe", "alice@example.test");
  auto alice_starttls = plain("probe", "alice@example.test", kiv::mail::TlsMode::startTls);
  alice_starttls.smtpPort = mail_servers().smtp.plain_port();
  alice_starttls.smtpTls = kiv::mail::TlsMode::startTls;

  EXPECT_EQ(s->resolve("test_account", with_password(alice, "alice-secret")), kTrue);
  EXPECT_EQ(s->resolve("test_account", with_password(alice_starttls, "alice-secret")), kTrue);
  // Only IMAP is tried: an SMTP host nobody listens on does not matter.
  auto bad_smtp = alice;
  bad_smtp.smtpPort = 1;
  EXPECT_EQ(s->resolve("test_account", with_password(bad_smtp, "alice-secret")), kTrue);
  // The disabled flag does not stop a test of the login.
  auto disabled = alice;
  disabled.disabled = true;
  EXPECT_EQ(s->resolve("test_account", with_password(disabled, "alice-secret")), kTrue);
  // The four successful tests so far must not have logged anything; the failure that follows must
  // log exactly one line.
  EXPECT_EQ(s->err().find("[test_account]"), std::string::npos) << s->err();
  EXPECT_EQ(s->resolve("test_account", with_password(alice, "wrong")),
            failure("AUTH_FAILED", kAuthFailed));
  EXPECT_EQ(occurrences(s->err_containing("[test_account] IMAP AUTH_FAILED\n"),
                        "[test_account] IMAP AUTH_FAILED\n"),
            1u)
      << s->err();

  EXPECT_EQ(s->resolve("account_check", with_password(alice, "alice-secret")),
            check_reply(nullptr, nullptr));
  EXPECT_EQ(s->resolve("account_check", with_password(alice_starttls, "alice-secret")),
            check_reply(nullptr, nullptr));
  // carol's IMAP password differs from her SMTP one.
  auto carol = plain("probe", "carol@example.test");
  // One password is tried on both sides. IMAP refuses it and SMTP still gets its turn, so a
  // failure on the first side does not end the check. The call with carol-imap shows the reverse.
  EXPECT_EQ(s->resolve("account_check", with_password(carol, "carol-smtp")),
            check_reply(side("AUTH_FAILED", kAuthFailed), nullptr));
  EXPECT_EQ(occurrences(s->err_containing("[account_check] IMAP AUTH_FAILED\n"),
                        "[account_check] IMAP AUTH_FAILED\n"),
            1u)
      << s->err();
  EXPECT_EQ(s->resolve("account_check", with_password(carol, "carol-imap")),
            check_reply(nullptr, side("AUTH_FAILED", kAuthFailed)));
  EXPECT_EQ(occurrences(s->err_containing("[account_check] SMTP AUTH_FAILED\n"),
                        "[account_check] SMTP AUTH_FAILED\n"),
            1u)
      << s->err();

  // NOOP refused by a scripted SMTP peer.
  auto refusing = kiv::testing::ScriptedServer::start(
      [](kiv::testing::ScriptedConnection& c) {
        (void)c.send("220 scripted ESMTP\r\n");
        (void)c.read_line();
        (void)c.send("250-scripted\r\n250 AUTH PLAIN\r\n");
        (void)c.read_line();
        (void)c.send("235 ok\r\n");
        (void)c.read_line();
        (void)c.send("550 no noop for you\r\n");
        (void)c.read_line();
        (void)c.send("221 bye\r\n");
      },
      kiv::testing::tls_server_options(mail_servers().ca));
  ASSERT_TRUE(refusing);
  auto noop = alice;
  // IMAP still goes to Dovecot and passes. The scripted peer accepts the login with 235 and then
  // answers NOOP with 550, so a login alone is not enough for the SMTP side to pass.
  noop.smtpPort = (*refusing)->port();
  EXPECT_EQ(s->resolve("account_check", with_password(noop, "alice-secret")),
            check_reply(nullptr, side("NETWORK", "网络错误：请检查网络连接。")));

  // The proxy flag without a saved proxy: both sides refuse.
  auto proxied = alice;
  proxied.useProxy = true;
  EXPECT_EQ(s->resolve("account_check", with_password(proxied, "alice-secret")),
            check_reply(side("MAIL_PROXY_NOT_CONFIGURED", kProxyMissing),
                        side("MAIL_PROXY_NOT_CONFIGURED", kProxyMissing)));
  EXPECT_EQ(s->resolve("test_account", with_password(proxied, "alice-secret")),
            failure("MAIL_PROXY_NOT_CONFIGURED", kProxyMissing));
  // Through tinyproxy both sides work.
  ASSERT_EQ(s->resolve("network_settings_save", {{"settings", {{"proxyUrl", proxy_->url()}}}}),
            Value({{"ok", true}, {"data", {{"proxyUrl", proxy_->url()}}}}));
  EXPECT_EQ(s->resolve("account_check", with_password(proxied, "alice-secret")),
            check_reply(nullptr, nullptr));
  EXPECT_EQ(s->resolve("test_account", with_password(proxied, "alice-secret")), kTrue);

  // No password or server text reaches the log.
  EXPECT_EQ(s->err().find("secret"), std::string::npos) << s->err();
  // carol's passwords do not contain the word "secret", so they need a search of their own; this
  // prefix covers both.
  EXPECT_EQ(s->err().find("carol-"), std::string::npos) << s->err();
  EXPECT_EQ(s->finish(), 0);
}

// Sends five bad requests through three commands each. The refusal has to come from the rules
// alone: no connection, no row and no log line.
TEST_F(AccountsIntegration, GmailRulesRefuseBeforeAnyConnection) {
  // Atomic because the peer's handler counts while the test's own thread reads.
  std::atomic<int> contacted{0};
  auto peer = kiv::testing::ScriptedServer::start(
      [&contacted](kiv::testing::ScriptedConnection&) { ++contacted; });
  ASSERT_TRUE(peer);
  // Points the ordinary accounts at a peer that counts its callers, so a connection made before
  // the rules are applied would be noticed.
  auto aimed = [&](AccountConfig a) {
    a.imapHost = a.smtpHost == "127.0.0.1" ? "127.0.0.1" : a.imapHost;
    a.imapPort = (*peer)->port();
    a.smtpPort = (*peer)->port();
    return a;
  };
  auto gmail_address = aimed(plain("g", "someone@gmail.com"));
  auto direct_route = aimed(plain("g", "alice@example.test"));
  direct_route.smtpRoute = kiv::mail::SmtpRoute::gmailDirect;
  auto bad_app = app_password("g");
  // Differs from a valid app-password account in letter case alone, and is refused for it.
  bad_app.imapHost = "IMAP.gmail.com";
  auto app = app_password("g");
  // The app-password cases have useProxy on while no proxy is saved, yet the answer is about the
  // configuration or the password format. The Gmail rules are therefore applied before the proxy
  // is looked up. Dashes are not taken out of a password, and "abcdefghijklmno" is one letter
  // short of sixteen.
  const struct {
    Value args;
    Value reply;
  } cases[] = {
      {with_password(gmail_address, "x"), failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {with_password(direct_route, "x"),
       failure("INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account")},
      {with_password(bad_app, "abcdefghijklmnop"),
       failure("INVALID_ARGUMENT", "Invalid Gmail app-password configuration")},
      {with_password(app, "abcd-efgh-ijkl-mnop"),
       failure("GMAIL_APP_PASSWORD_FORMAT", "请输入 Google 生成的 16 位应用专用密码。")},
      {with_password(app, "abcdefghijklmno"),
       failure("GMAIL_APP_PASSWORD_FORMAT", "请输入 Google 生成的 16 位应用专用密码。")},
  };
  auto s = start();
  for (const auto& c : cases) {
    for (const char* command : {"test_account", "account_check", "account_add"}) {
      EXPECT_EQ(s->resolve(command, c.args), c.reply) << command << " " << c.args.dump();
    }
  }
  EXPECT_EQ(contacted.load(), 0);
  // redirect_ lives as long as the suite and keeps its list of requests. A test placed before this
  // one that connects through it would make this check fail.
  EXPECT_TRUE(redirect_->requested().empty());
  EXPECT_TRUE(stored_accounts().empty());
  EXPECT_EQ(s->err(), "");
}

// Adds accounts and checks after each step that secret, row and session belong together: a success
// leaves all three, and a refusal leaves none and does not disturb those of other accounts.
TEST_F(AccountsIntegration, AccountAdd) {
  auto s = start();
  auto acc = plain("acc-1", "alice@example.test");
  acc.signature = "-- Alice";
  EXPECT_EQ(s->resolve("account_add", with_password(acc, "alice-secret")),
            Value({{"ok", true}, {"data", json_of(acc)}}));
  EXPECT_EQ(secret("acc-1"), "alice-secret");
  EXPECT_EQ(stored_accounts(), std::vector<AccountConfig>{acc});
  // The connection that proved the password is kept open for the account's later use.
  EXPECT_TRUE(session_of("alice@example.test", true));

  // A test under the saved account's id leaves its pooled session alone:
  // once the test's own connection is gone, the same connection is there.
  const std::string pooled = who_line("alice@example.test");
  // Makes sure there is exactly one connection to begin with, since the comparison below is about
  // that one.
  ASSERT_NE(pooled.find(" 1 imap "), std::string::npos) << pooled;
  EXPECT_EQ(s->resolve("test_account", with_password(acc, "alice-secret")), kTrue);
  EXPECT_TRUE(eventually([&] { return who_line("alice@example.test") == pooled; })) << pooled;

  // A wrong password: no secret, no row, one log line by code.
  auto bob = plain("acc-2", "bob@example.test");
  EXPECT_EQ(s->resolve("account_add", with_password(bob, "wrong")),
            failure("AUTH_FAILED", kAuthFailed));
  EXPECT_EQ(secret("acc-2"), std::nullopt);
  EXPECT_EQ(stored_accounts().size(), 1u);
  EXPECT_FALSE(session_of("bob@example.test", false));
  EXPECT_EQ(
      occurrences(s->err_containing("[account_add] AUTH_FAILED\n"), "[account_add] AUTH_FAILED\n"),
      1u)
      << s->err();

  // Input checks, in their order, before any lock or connection.
  auto empty_host = plain("acc-3", "bob@example.test");
  // Host and password are both empty here, and the answer names the host: that check comes first.
  empty_host.imapHost = "";
  EXPECT_EQ(s->resolve("account_add", with_password(empty_host, "")),
            failure("INVALID_ARGUMENT", "邮箱/主机不能为空"));
  EXPECT_EQ(s->resolve("account_add", with_password(bob, "")),
            failure("INVALID_ARGUMENT", "密码/授权码不能为空"));
  // The colon separates prefix and id in other keys. The vault entry "google-agent:acc-1" belongs
  // to acc-1, so an account with that id would share it.
  for (const char* id : {"", "google-agent:acc-1", "a:b"}) {
    auto odd = plain(id, "bob@example.test");
    EXPECT_EQ(s->resolve("account_add", with_password(odd, "bob-secret")),
              failure("INVALID_ARGUMENT", "账户 ID 无效"))
        << id;
  }
  EXPECT_EQ(stored_accounts().size(), 1u);

  // A Gmail app password typed in four groups is stored without spaces.
  ASSERT_TRUE(s->resolve("network_settings_save", {{"settings", {{"proxyUrl", redirect_->url()}}}})
                  .value("ok", false));
  auto gm = app_password("gm-1");
  EXPECT_EQ(s->resolve("account_add", with_password(gm, "abcd efgh ijkl mnop")),
            Value({{"ok", true}, {"data", json_of(gm)}}));
  EXPECT_EQ(secret("gm-1"), "abcdefghijklmnop");
  // One request, and it is for IMAP: adding an account does not try its SMTP server.
  EXPECT_EQ(redirect_->requested(), std::vector<std::string>{"imap.gmail.com:993"});

  // An id a Gmail account holds cannot be taken over, and nothing changes.
  auto takeover = plain("gm-1", "alice@example.test");
  // The record and the password are good in themselves, as alice can log in with them. What is
  // refused is the id, because a Gmail account already holds it.
  EXPECT_EQ(s->resolve("account_add", with_password(takeover, "alice-secret")),
            failure("INVALID_ARGUMENT", kGeneric));
  EXPECT_EQ(occurrences(s->err_containing("[account_add] INVALID_ARGUMENT\n"),
                        "[account_add] INVALID_ARGUMENT\n"),
            1u)
      << s->err();
  EXPECT_EQ(secret("gm-1"), "abcdefghijklmnop");
  EXPECT_EQ(stored_accounts(), (std::vector<AccountConfig>{acc, gm}));
  EXPECT_EQ(redirect_->requested().size(), 1u);

  // An id an ordinary account holds is replaced: new row, new secret.
  auto replaced = plain("acc-1", "bob@example.test");
  // bob has no SMTP login on the test server, so this also shows that IMAP alone decides.
  EXPECT_EQ(s->resolve("account_add", with_password(replaced, "bob-secret")),
            Value({{"ok", true}, {"data", json_of(replaced)}}));
  EXPECT_EQ(secret("acc-1"), "bob-secret");
  EXPECT_EQ(stored_accounts(), (std::vector<AccountConfig>{replaced, gm}));
  EXPECT_EQ(s->err().find("secret"), std::string::npos) << s->err();
  EXPECT_EQ(s->finish(), 0);
}

// The listing reports accounts that break a Gmail rule as disabled, but works this out while it
// reads: the stored rows stay as they are.
TEST_F(AccountsIntegration, AccountListMarksRuleBreakersDisabled) {
  std::vector<AccountConfig> rows;
  // The first four accounts break one rule each: a direct Gmail route without an app password, a
  // Gmail address in capitals, Google OAuth, and an app-password account with SMTP port 25. The
  // last three are the controls.
  auto direct = plain("a-direct", "x@example.test");
  direct.smtpRoute = kiv::mail::SmtpRoute::gmailDirect;
  auto gmail_address = plain("b-gmail", "x@GMAIL.com");
  auto google_oauth = plain("c-oauth", "x@example.test");
  google_oauth.authMethod = kiv::mail::AuthMethod::oAuth2;
  google_oauth.oauth = kiv::mail::OAuthMeta{kiv::mail::OAuthProvider::gmail, "client", {}};
  auto broken_app = app_password("d-broken-app");
  broken_app.smtpPort = 25;
  auto app = app_password("e-app");
  auto off = plain("f-off", "x@example.test");
  off.disabled = true;
  auto on = plain("g-on", "x@example.test");
  {
    auto store = this->store();
    // Added out of order: the listing is by id.
    for (const auto* a : {&on, &direct, &off, &gmail_address, &app, &google_oauth, &broken_app}) {
      ASSERT_TRUE(kiv::store::store_upsert_account(store, *a));
    }
  }
  auto before = stored_accounts();
  auto s = start();
  Value listed = s->resolve("account_list", Value::object());
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& a : listed["data"]) got.emplace_back(a["id"], a["disabled"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a-direct", true},
                                                            {"b-gmail", true},
                                                            {"c-oauth", true},
                                                            {"d-broken-app", true},
                                                            {"e-app", false},
                                                            {"f-off", true},
                                                            {"g-on", false}}));
  // Apart from the flag, the listed account must equal the stored one in every field.
  Value expected_first = json_of(direct);
  expected_first["disabled"] = true;
  EXPECT_EQ(listed["data"][0], expected_first);
  EXPECT_EQ(stored_accounts(), before);
  // Looks at the rows as they were before the listing: f-off alone was stored as disabled, so the
  // other flags can only have come from the command.
  for (const auto& a : before) {
    EXPECT_FALSE(a.disabled && a.id != "f-off") << a.id;
  }
  EXPECT_EQ(s->finish(), 0);
  // An empty store lists nothing.
  SetUp();
  auto empty = start();
  EXPECT_EQ(empty->resolve("account_list", Value::object()),
            Value::parse(R"({"ok":true,"data":[]})"));
}

// Runs a table of edits one after another against the same store. After each one the complete list
// of accounts is compared, so a refused edit must not change its own row or another one.
TEST_F(AccountsIntegration, AccountUpdateCases) {
  auto gm = app_password("gm");
  gm.useProxy = false;
  auto ordinary = plain("plain", "x@example.test");
  auto proxied = plain("proxied", "x@example.test");
  proxied.useProxy = true;
  auto google = plain("google", "x@example.test");
  google.authMethod = kiv::mail::AuthMethod::oAuth2;
  google.oauth = kiv::mail::OAuthMeta{kiv::mail::OAuthProvider::gmail, "client", {"a"}};
  {
    auto store = this->store();
    for (const auto* a : {&gm, &ordinary, &proxied, &google}) {
      ASSERT_TRUE(kiv::store::store_upsert_account(store, *a));
    }
  }
  // account_update takes no password. These entries are read again at the end to show that it left
  // the vault alone.
  put_secret("gm", "stored-app-password");
  put_secret("plain", "stored-password");

  using Edit = std::function<AccountConfig()>;
  // Each edit starts from the original record and not from the result of the case before. The
  // first case stores the name "New" for the Gmail account, and the change to port 587 writes
  // "Google" back along with the new port.
  const struct {
    const char* name;
    Edit record;
    Value reply;  // null: the record itself
  } cases[] = {
      {"Gmail: display name, colour, signature, disabled",
       [&] {
         auto a = gm;
         a.displayName = "New";
         a.colorIndex = 7;
         a.signature = "sig";
         a.disabled = true;
         return a;
       },
       nullptr},
      {"Gmail: IMAP host changes",
       [&] {
         auto a = gm;
         a.imapHost = "imap.googlemail.com";
         return a;
       },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {"Gmail: 465 ssl to 587 startTls",
       [&] {
         // Port and TLS mode change together: 587 with STARTTLS is accepted just as 465 with TLS
         // is, while port 25 in the next case is not.
         auto a = gm;
         a.smtpPort = 587;
         a.smtpTls = kiv::mail::TlsMode::startTls;
         return a;
       },
       nullptr},
      {"Gmail: SMTP port 25",
       [&] {
         auto a = gm;
         a.smtpPort = 25;
         return a;
       },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {"Gmail: method to password",
       [&] {
         auto a = gm;
         a.authMethod = kiv::mail::AuthMethod::password;
         return a;
       },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {"ordinary: IMAP host changes",
       [&] {
         // The new host does not exist, and the edit still succeeds: an update saves the record
         // without trying to connect.
         auto a = ordinary;
         a.imapHost = "imap2.example.test";
         return a;
       },
       nullptr},
      {"ordinary: direct Gmail route",
       [&] {
         // Breaks two rules at once, the route and the Gmail host. The answer names the route, so
         // that check comes first.
         auto a = ordinary;
         a.smtpRoute = kiv::mail::SmtpRoute::gmailDirect;
         a.imapHost = "imap.gmail.com";
         return a;
       },
       failure("INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account")},
      {"ordinary: turns into Gmail",
       [&] {
         // One Gmail host is enough to make an ordinary account count as Gmail, even if the IMAP
         // side stays as it was.
         auto a = ordinary;
         a.smtpHost = "smtp.gmail.com";
         return a;
       },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {"new id, ordinary: inserted", [&] { return plain("new-1", "y@example.test"); }, nullptr},
      {"new id, app password: never created", [&] { return app_password("new-gm"); },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
      {"new id with a colon", [&] { return plain("x:y", "y@example.test"); },
       failure("INVALID_ARGUMENT", "账户 ID 无效")},
      {"proxy switched on without a saved proxy",
       [&] {
         // Switching the proxy on is what requires a saved one. The next case saves an account
         // that had it on already and passes, although there is still no proxy.
         auto a = ordinary;
         a.useProxy = true;
         return a;
       },
       failure("MAIL_PROXY_NOT_CONFIGURED", kProxyMissing)},
      {"proxy already on", [&] { return proxied; }, nullptr},
      {"Google OAuth: other scopes",
       [&] {
         // The scopes of a Google account may differ from the stored ones, but its client id may
         // not, as the next case shows.
         auto a = google;
         a.oauth->scopes = {"b", "c"};
         a.displayName = "Renamed";
         return a;
       },
       nullptr},
      {"Google OAuth: other client",
       [&] {
         auto a = google;
         a.oauth->clientId = "other";
         return a;
       },
       failure("GMAIL_NOT_SUPPORTED", kGmailRefused)},
  };
  auto s = start();
  // Keyed by id, so walking the map gives the accounts in the order in which the store lists them.
  std::map<std::string, AccountConfig> expected;
  for (const auto& a : stored_accounts()) expected[a.id] = a;
  for (const auto& c : cases) {
    AccountConfig record = c.record();
    Value reply = s->resolve("account_update", {{"cfg", json_of(record)}});
    if (c.reply.is_null()) {
      EXPECT_EQ(reply, Value({{"ok", true}, {"data", json_of(record)}})) << c.name;
      // The row keeps the OAuth client, not its scopes.
      if (record.oauth) record.oauth->scopes.clear();
      // Carries an accepted edit into the expectation for all later cases.
      expected[record.id] = record;
    } else {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
    std::vector<AccountConfig> want;
    for (const auto& [id, a] : expected) want.push_back(a);
    EXPECT_EQ(stored_accounts(), want) << c.name;
  }
  EXPECT_EQ(secret("gm"), "stored-app-password");
  EXPECT_EQ(secret("plain"), "stored-password");
  // The update inserted a row for the new id, but had no password to store with it.
  EXPECT_EQ(secret("new-1"), std::nullopt);
  EXPECT_EQ(s->err(), "");
}

// Checks how a new password for an existing account is taken: it has to log in before it replaces
// the stored one, and accounts that do not use a plain password are turned away.
TEST_F(AccountsIntegration, AccountReauthenticate) {
  auto s = start();
  auto acc = plain("acc-1", "alice@example.test");
  ASSERT_EQ(s->resolve("account_add", with_password(acc, "alice-secret"))["ok"], true);
  ASSERT_TRUE(session_of("alice@example.test", true));

  // A wrong password: refused, the old secret kept, and no session left.
  EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", "acc-1"}, {"password", "wrong"}}),
            failure("AUTH_FAILED", kAuthFailed));
  EXPECT_EQ(secret("acc-1"), "alice-secret");
  EXPECT_FALSE(session_of("alice@example.test", false));

  EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", "acc-1"}, {"password", "alice-secret"}}),
            kTrue);
  EXPECT_TRUE(session_of("alice@example.test", true));
  EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", "acc-1"}, {"password", ""}}),
            failure("INVALID_ARGUMENT", kGeneric));
  // One byte more than 64 KiB. The code shows that it is refused as an argument; had it been tried
  // as a login, the answer would be AUTH_FAILED.
  EXPECT_EQ(s->resolve("account_reauthenticate",
                       {{"id", "acc-1"}, {"password", std::string(65'537, 'x')}}),
            failure("INVALID_ARGUMENT", kGeneric));
  // The empty id is simply not found here, whereas account_delete refuses it as an invalid
  // argument.
  for (const char* id : {"nobody", ""}) {
    EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", id}, {"password", "x"}}),
              failure("NOT_FOUND", kGeneric))
        << id;
  }
  // A missing argument fails the call itself: the reply is a "reject" with plain text and no "ok"
  // or error code.
  EXPECT_EQ(s->call("account_reauthenticate", {{"id", "acc-1"}})["reject"],
            "invalid args `password` for command `account_reauthenticate`: command "
            "account_reauthenticate missing required key password");
  // A stored OAuth account cannot be reauthenticated this way; a Gmail one
  // is refused by the Gmail rules first.
  {
    auto store = this->store();
    // A row without an OAuth client reads back with no OAuth data; one
    // with a client reads back as Google's.
    auto oauth = plain("ms", "x@example.test");
    oauth.authMethod = kiv::mail::AuthMethod::oAuth2;
    auto google = oauth;
    google.id = "google";
    google.oauth = kiv::mail::OAuthMeta{kiv::mail::OAuthProvider::microsoft, "c", {}};
    auto broken_app = app_password("broken");
    broken_app.smtpPort = 25;
    for (const auto* a : {&oauth, &google, &broken_app}) {
      ASSERT_TRUE(kiv::store::store_upsert_account(store, *a));
    }
  }
  EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", "ms"}, {"password", "x"}}),
            failure("NEEDS_REAUTH", "授权已过期：请重新登录账户。"));
  for (const char* id : {"google", "broken"}) {
    EXPECT_EQ(s->resolve("account_reauthenticate", {{"id", id}, {"password", "x"}}),
              failure("GMAIL_NOT_SUPPORTED", kGmailRefused))
        << id;
  }
  // Unlike account_add, this command writes no log line for a wrong password.
  EXPECT_EQ(s->err(), "");
}

// Rows of every kind that hang off an account, or carry its id.
void seed_account_data(const kiv::store::MailStore& store, const std::string& id) {
  namespace t = kiv::store::testing;
  // The folder and the message come first because the rows below refer to them by id.
  t::add_folder(store, "f-" + id, id, "INBOX");
  t::add_message(store, {.id = "m-" + id,
                         .account = id,
                         .folder = "f-" + id,
                         .subject = "report " + id,
                         .body = "body of " + id});
  auto q = [&](std::string sql) {
    // Puts the id in place of each "$", so the same statements can seed several accounts in one
    // store without their keys clashing. The search restarts from the beginning, so an id that
    // itself contains "$" would keep it going for ever.
    for (auto at = sql.find("$"); at != std::string::npos; at = sql.find("$")) {
      sql.replace(at, 1, id);
    }
    auto done = kiv::store::execute_batch(store, sql);
    ASSERT_TRUE(done) << kiv::mail::format_mail_error(done.error()) << sql;
  };
  // Covers the three ways in which a row can belong to an account: through one of its messages,
  // through an account_id column, and through a settings key that ends in the id.
  q(R"sql(
    INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('a-$', 'm-$', 'x.pdf', 'application/pdf');
    INSERT INTO message_bodies (message_pk) VALUES ('m-$');
    INSERT INTO ai_vectors (message_pk, model, vec) VALUES ('m-$', 'e', x'00000000');
    INSERT INTO message_labels (message_pk, label) VALUES ('m-$', 'important');
    INSERT INTO label_corrections (message_pk, from_addr, new_label) VALUES ('m-$', 'x', 'y');
    INSERT INTO unsubscribe_headers (message_pk) VALUES ('m-$');
    INSERT INTO confirmed_message_moves (message_pk, uid_validity, confirmed_at) VALUES ('m-$', 1, 1);
    INSERT INTO local_drafts (id, account_id) VALUES ('d-$', '$');
    INSERT INTO outgoing_attachments (id, account_id, filename, mime, content) VALUES ('o-$', '$', 'f', 'm', x'01');
    INSERT INTO sent_archives (id, account_id, raw, state, updated_at) VALUES ('s-$', '$', 'raw', 'pending', 1);
    INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES ('p-$', '$', 'flags', 1, 'f-$');
    INSERT INTO ai_settings (key, value) VALUES ('gmail_app_password_ai_consent:v2:$', '{}');
    INSERT INTO ai_settings (key, value) VALUES ('google_agent_grant:$', '{}');
    INSERT INTO ai_settings (key, value) VALUES ('mail-notify:v1:$', '{"uid":1}');
  )sql");
}

// Takes a dump with acc-10 alone, adds and fills acc-1, deletes it and expects the same dump
// again. The ids are chosen so that one is the beginning of the other: a deletion that matched by
// prefix would take acc-10 along.
TEST_F(AccountsIntegration, AccountDeleteRemovesEveryTraceOfOneAccountOnly) {
  {
    // A first child creates acc-10 and ends, so that the store can be filled and dumped while no
    // child is using it.
    auto s = start();
    ASSERT_EQ(s->resolve("account_add",
                         with_password(plain("acc-10", "bob@example.test"), "bob-secret"))["ok"],
              true);
    EXPECT_EQ(s->finish(), 0);
  }
  {
    auto store = this->store();
    seed_account_data(store, "acc-10");
    // Label rules carry the id without a foreign key and stay, as do rows
    // no account owns.
    ASSERT_TRUE(kiv::store::execute_batch(store, R"sql(
      INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('r-1', 'acc-1', 'from_addr', 'x', 'y');
      INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES ('r-10', 'acc-10', 'from_addr', 'x', 'y');
      INSERT INTO ai_settings (key, value) VALUES ('modelConfig', '{}');
    )sql"));
  }
  put_secret("google-agent:acc-10", "agent-10");
  // Taken before acc-1 is added, but after its label rule r-1 was inserted. That rule is therefore
  // part of the expected state and has to survive the deletion.
  const auto before = dump_tables(db());
  // Without this, two empty dumps would compare as equal and prove nothing.
  ASSERT_FALSE(before.at("messages").empty());

  auto s = start();
  ASSERT_EQ(s->resolve("account_add",
                       with_password(plain("acc-1", "alice@example.test"), "alice-secret"))["ok"],
            true);
  // This child has no session for acc-10 yet. Logging in again opens one, so that the test can see
  // it outlive the deletion of acc-1.
  ASSERT_EQ(s->resolve("account_reauthenticate", {{"id", "acc-10"}, {"password", "bob-secret"}}),
            kTrue);
  {
    auto store = this->store();
    seed_account_data(store, "acc-1");
  }
  put_secret("google-agent:acc-1", "agent-1");
  ASSERT_TRUE(session_of("alice@example.test", true));
  ASSERT_TRUE(session_of("bob@example.test", true));
  // Confirms that the seeding shows up in the dump, which is what gives the equality after the
  // deletion its meaning.
  ASSERT_NE(dump_tables(db()), before);

  EXPECT_EQ(s->resolve("account_delete", {{"id", "acc-1"}}), kTrue);
  // Every trace of acc-1 is gone; acc-10 and the rest are as they were.
  EXPECT_EQ(dump_tables(db()), before);
  for (const char* table : {"accounts", "folders", "messages", "local_drafts",
                            "outgoing_attachments", "sent_archives", "pending_ops"}) {
    // The accounts table holds the id in its own key column; the other tables refer to it as
    // account_id.
    std::string column = std::string(table) == "accounts" ? "id" : "account_id";
    EXPECT_EQ(sql("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + "='acc-1'"),
              "0")
        << table;
  }
  // The inner double quotes make the id one phrase. Bare, its hyphen would be read as part of the
  // query syntax.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fts WHERE fts MATCH '\"acc-1\"'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM label_rules WHERE account_id='acc-1'"), "1");
  // Without a trailing wildcard the pattern has to match the end of the key, so it does not take
  // in acc-10, whose three seeded settings are counted on the next line.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM ai_settings WHERE key LIKE '%acc-1'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM ai_settings WHERE key LIKE '%acc-10'"), "3");
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(secret("acc-1"), std::nullopt);
  EXPECT_EQ(secret("google-agent:acc-1"), std::nullopt);
  EXPECT_EQ(secret("acc-10"), "bob-secret");
  EXPECT_EQ(secret("google-agent:acc-10"), "agent-10");
  EXPECT_FALSE(session_of("alice@example.test", false));
  EXPECT_TRUE(session_of("bob@example.test", true));

  // A repeat, and an id that names nothing, answer true; the empty id not.
  EXPECT_EQ(s->resolve("account_delete", {{"id", "acc-1"}}), kTrue);
  EXPECT_EQ(s->resolve("account_delete", {{"id", "nobody"}}), kTrue);
  EXPECT_EQ(s->resolve("account_delete", {{"id", ""}}), failure("INVALID_ARGUMENT", "id 不能为空"));
  // Neither the repeat nor the two ids without an account may have touched a row.
  EXPECT_EQ(dump_tables(db()), before);
  EXPECT_EQ(s->err(), "");
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
