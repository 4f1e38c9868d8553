// The fixture every kiv-invoke suite builds on: a data home of the test's
// own, kiv-invoke started on it with the environment the suite's peers
// need, the home's store and credential vault read and written directly,
// the mail servers a suite shares across its tests, and the requests most
// suites make (an account added and synced, a model slot set).
//
//   class MySuite : public kiv::testing::InvokeFixture {
//    protected:
//     static void SetUpTestSuite() { start_dovecot_for({{"me@example.test", "pw"}}); }
//     static void TearDownTestSuite() { stop_servers(); }
//   };
//   TEST_F(MySuite, Reads) {
//     auto s = start();
//     add_and_sync(*s, dovecot(), "a", "me@example.test");
//   }
//
// The servers are the suite's (one test suite runs at a time in a process);
// the home, the store and the vault are the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-ai/corehost/journal.h"
#include "mail-ai/send/journal/private_store.h"
#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/kiv-invoke/child_process.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/smtp_server.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

// The program's name in the credential store.
inline constexpr const char* kInvokeService = "com.zembrik.mail";

// One model slot as `ai_config_set` takes it.
struct ModelSlot {
  std::string slot;  // "assistant", "summarizer" or "embedding"
  std::string provider_id;
  std::string model_id;
  std::string base_url;
  std::string key;
  std::string format = "openai_chat";
};

// An AI configuration with `slot` filled and the other slots empty;
// `reviews` as its cloud data reviews when given.
inline json::Value model_slot_config(const ModelSlot& slot,
                                     std::optional<json::Value> reviews = std::nullopt) {
  const json::Value empty{{"providerId", ""}, {"modelId", ""}, {"baseUrl", ""}, {"format", ""}};
  json::Value cfg{{"assistant", empty}, {"summarizer", empty}, {"embedding", empty}};
  cfg[slot.slot] = json::Value{{"providerId", slot.provider_id},
                               {"modelId", slot.model_id},
                               {"baseUrl", slot.base_url},
                               {"format", slot.format}};
  if (reviews) cfg["cloudDataReviews"] = std::move(*reviews);
  return cfg;
}

// An account written to the store for a test that never connects it.
inline mail::AccountConfig offline_account(std::string id, bool disabled = false) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Local";
  a.email = a.id + "@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  a.disabled = disabled;
  return a;
}

class InvokeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kiv-invoke-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
  }

  // --- kiv-invoke on the home ---

  // The environment of every start: the home, the suite's CA when it runs
  // mail servers, and what `suite_env` adds.
  virtual std::vector<std::string> suite_env() const { return {}; }

  // kiv-invoke with `env` entries added (an entry replaces one of the
  // same name) and `arguments` on its command line.
  std::unique_ptr<InvokeSession> start(const std::vector<std::string>& env = {},
                                       const std::vector<std::string>& arguments = {}) {
    auto s = std::make_unique<InvokeSession>(KIV_INVOKE_BIN, invoke_env(env), arguments);
    EXPECT_TRUE(s->running());
    return s;
  }
  // kiv-invoke run once to its end: `input` written whole and its standard
  // input closed; `while_running` runs once the first answer is out, while
  // the child still holds its store open.
  ChildResult run_once(const std::string& input, const std::vector<std::string>& arguments = {},
                       const std::function<void()>& while_running = {}) const {
    std::vector<std::string> argv = {KIV_INVOKE_BIN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv, invoke_env({}), input, while_running);
  }
  std::vector<std::string> invoke_env(const std::vector<std::string>& env) const {
    std::vector<std::string> all = {"XDG_DATA_HOME=" + home().string()};
    if (const auto* ca = suite_ca()) all.push_back("SSL_CERT_FILE=" + ca->string());
    for (auto& e : suite_env()) put_env(all, std::move(e));
    for (const auto& e : env) put_env(all, e);
    return all;
  }

  // --- the home's files ---

  const std::filesystem::path& home() const { return home_->path(); }
  // A new empty home in place of the test's one, for a table of cases.
  void renew_home() {
    journal_.reset();
    home_.reset();
    auto dir = TempDir::create("kiv-invoke-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
  }
  std::filesystem::path db() const { return store_file_in(home()); }
  // The private AI store's file.
  std::filesystem::path private_db() const {
    return db().parent_path() / "ai-execution" / "production.sqlite";
  }
  // A connection of the test's own, migrated as at start-up.
  // The store's folder is made when missing, as the program makes it.
  store::MailStore store() const {
    std::filesystem::create_directories(db().parent_path());
    auto store = store::open_and_migrate_store(db().parent_path().string());
    EXPECT_TRUE(store) << mail::format_mail_error(store.error());
    return std::move(*store);
  }
  // The first column of every row, as a reader beside the running child sees it.
  std::string sql(const std::string& text) const { return store_text(db(), text); }
  // Statements on the store file beside the running child.
  void write_store(const std::string& statements) const {
    std::filesystem::create_directories(db().parent_path());
    auto store = store::open_and_migrate_store(db().parent_path().string());
    ASSERT_TRUE(store) << mail::format_mail_error(store.error());
    auto done = store::execute_batch(store.value(), statements);
    ASSERT_TRUE(done) << mail::format_mail_error(done.error()) << "\n" << statements;
  }
  std::optional<std::string> setting(std::string_view key) const {
    auto got = store::store_get_setting(store(), key);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  void put_setting(std::string_view key, std::string_view value) const {
    auto store = store::open_main_store(db().string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::store_put_setting(*store, key, value));
  }
  std::vector<std::pair<std::string, std::string>> stored_settings() const {
    auto store = store::open_store_connection(db().string());
    if (!store) return {};
    auto listed = store::store_list_settings(*store);
    return listed ? *listed : std::vector<std::pair<std::string, std::string>>{};
  }
  std::optional<std::string> stored(const std::string& key) const {
    for (auto& [k, v] : stored_settings()) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

  // The home's AI journal, opened on first use beside a running child on
  // the same file; closed by close_journal or with the test.
  std::shared_ptr<ai::PrivateJournal> journal() {
    if (!journal_) {
      auto opened = ai::open_journal_database(private_db());
      EXPECT_TRUE(opened) << opened.error();
      if (opened) journal_ = *opened;
    }
    return journal_;
  }
  void close_journal() { journal_.reset(); }
  // `fact` dispatched and left so, as a run that ended before its outcome.
  void dispatch(const ai::FactRecord& fact) {
    ASSERT_TRUE(journal());
    ASSERT_TRUE(journal()->begin_dispatch(fact)) << fact.request_ref;
  }
  // `fact` dispatched, then its outcome (its state) recorded.
  void book(const ai::FactRecord& fact) {
    ai::FactRecord dispatched = fact;
    dispatched.state = ai::FactState::dispatched;
    ASSERT_NO_FATAL_FAILURE(dispatch(dispatched));
    ASSERT_TRUE(journal()->record_outcome(fact)) << fact.request_ref;
  }
  // The home's principal: a first run makes the private store and its
  // installation id and ends; empty (and a failure) when it did not say.
  std::string home_principal() {
    auto first = start();
    const json::Value opened = first->probe("open");
    EXPECT_TRUE(opened.contains("principal")) << opened.dump();
    EXPECT_EQ(first->finish(), 0) << first->err();
    return opened.contains("principal") ? opened["principal"].get<std::string>() : std::string();
  }

  // The home's credential vault, on its file (no keyring).
  keyring::CredentialVault vault() const {
    return keyring::CredentialVault(home() / "kiv/credentials", std::make_unique<EmptyKeyring>());
  }
  // The program's credential-store entry, none when there is none.
  std::optional<std::string> secret(std::string_view account) const {
    auto got = vault().get(kInvokeService, account);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : std::nullopt;
  }
  void put_secret(std::string_view account, std::string_view value) const {
    ASSERT_TRUE(vault().set(kInvokeService, account, value));
  }
  void remove_secret(std::string_view account) const {
    ASSERT_TRUE(vault().remove(kInvokeService, account));
  }

  // --- the suite's mail servers (from SetUpTestSuite) ---

  // Dovecot with these users and nothing else changed.
  static void start_dovecot_for(std::vector<MailUser> users) {
    DovecotOptions options;
    options.users = std::move(users);
    start_dovecot(std::move(options));
  }
  static void start_dovecot(DovecotOptions options) {
    auto server = DovecotServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    dovecot_.emplace(std::move(*server));
  }
  // aiosmtpd beside Dovecot, for suites where anything sent must land.
  static void start_smtp(SmtpOptions options = {}) {
    auto server = SmtpServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    smtp_.emplace(std::move(*server));
  }
  // Dovecot and aiosmtpd of one CA.
  static void start_mail_servers(std::vector<MailUser> users, MailServersOptions options = {}) {
    auto started = testing::start_mail_servers(std::move(users), std::move(options));
    ASSERT_TRUE(started) << started.error();
    mail_servers_ = std::move(*started);
  }
  static void stop_servers() {
    smtp_.reset();
    dovecot_.reset();
    mail_servers_.reset();
  }
  static DovecotServer& dovecot() { return mail_servers_ ? mail_servers_->imap : *dovecot_; }
  static SmtpServer& smtp() { return mail_servers_ ? mail_servers_->smtp : *smtp_; }
  static MailServers& mail_servers() { return *mail_servers_; }
  // The CA the suite's servers present, when it runs any.
  static const std::filesystem::path* suite_ca() {
    if (mail_servers_) return &mail_servers_->ca.ca_file;
    if (dovecot_) return &dovecot_->ca_file();
    return nullptr;
  }

  // --- the common requests ---

  static std::string password_of(const DovecotServer& server, const std::string& user) {
    for (const auto& u : server.users())
      if (u.name == user) return u.password;
    return "";
  }
  static void sync(InvokeSession& s, const std::string& id) {
    json::Value synced = s.resolve("sync_account", {{"accountId", id}});
    ASSERT_EQ(synced["ok"], true) << synced.dump() << s.err();
  }
  // `messages` put into the user's INBOX, the loopback account `id` of
  // `user` added and synchronised once; with `smtp` anything the account
  // sends reaches that aiosmtpd.
  static void add_and_sync(InvokeSession& s, const DovecotServer& server, const std::string& id,
                           const std::string& user, const std::vector<SeedMessage>& messages = {},
                           const SmtpServer* smtp = nullptr) {
    if (!messages.empty()) {
      auto seeded = server.append(user, "INBOX", messages);
      ASSERT_TRUE(seeded) << seeded.error();
    }
    json::Value cfg = loopback_account_json(id, user, server.tls_port());
    if (smtp) {
      cfg["smtpPort"] = smtp->plain_port();
      cfg["smtpTls"] = "startTls";
    }
    json::Value added =
        s.resolve("account_add", {{"cfg", cfg}, {"password", password_of(server, user)}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    sync(s, id);
  }
  // "uid flags" of every message in the user's INBOX, as Dovecot holds them.
  static std::string inbox_flags(const DovecotServer& server, const std::string& user) {
    auto out = server.doveadm({"fetch", "-u", user, "uid flags", "mailbox", "INBOX", "all"});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::string();
  }
  // The key of `slot` stored and the configuration holding it set.
  static void use_model(InvokeSession& s, const ModelSlot& slot,
                        std::optional<json::Value> reviews = std::nullopt) {
    ASSERT_EQ(
        s.resolve("ai_secret_set",
                  {{"slot", slot.slot}, {"providerId", slot.provider_id}, {"secret", slot.key}}),
        (json::Value{{"ok", true}, {"data", nullptr}}));
    const json::Value set =
        s.resolve("ai_config_set", {{"cfg", model_slot_config(slot, std::move(reviews))}});
    ASSERT_EQ(set["ok"], true) << set.dump();
  }

 private:
  static void put_env(std::vector<std::string>& env, std::string entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (auto& e : env) {
      if (e.starts_with(name)) {
        e = std::move(entry);
        return;
      }
    }
    env.push_back(std::move(entry));
  }

  std::optional<TempDir> home_;
  // After the home: closed before its files go.
  std::shared_ptr<ai::PrivateJournal> journal_;
  inline static std::optional<DovecotServer> dovecot_;
  inline static std::optional<SmtpServer> smtp_;
  inline static std::unique_ptr<MailServers> mail_servers_;
};

}  // namespace kiv::testing
