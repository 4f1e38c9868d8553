// `sync_account` through kiv-invoke against Dovecot: the reply and events
// of a real run, refusals, and a run killed halfway through a large pull.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "mail-core/account_config.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

std::string query(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

std::string seed_message(int n) {
  std::string body;
  for (int i = 0; i < 60; ++i)
    body += "Line " + std::to_string(i) + " of message " + std::to_string(n) +
            " 同步测试 content words\r\n";
  return "From: Sender <s" + std::to_string(n) +
         "@example.test>\r\nTo: alice@example.test\r\n"
         "Subject: Bulk " +
         std::to_string(n) + "\r\nMessage-ID: <bulk" + std::to_string(n) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=bb\r\n\r\n"
         "--bb\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body +
         "--bb\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=f" +
         std::to_string(n) +
         ".bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "AAECAwQFBgcICQ==\r\n--bb--\r\n";
}

class SyncAccountIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kiv::testing::DovecotOptions options;
    options.users = {{"alice@example.test", "alice-secret"}, {"bob@example.test", "bob-secret"}};
    auto server = kiv::testing::DovecotServer::start(options);
    ASSERT_TRUE(server) << server.error();
    dovecot_ = new kiv::testing::DovecotServer(std::move(*server));
  }
  static void TearDownTestSuite() { delete dovecot_; }

  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-sync-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
  }

  std::unique_ptr<InvokeSession> start() {
    auto s = std::make_unique<InvokeSession>(
        KIV_INVOKE_BIN, std::vector<std::string>{"XDG_DATA_HOME=" + home_->path().string(),
                                                 "SSL_CERT_FILE=" + dovecot_->ca_file().string()});
    EXPECT_TRUE(s->running());
    return s;
  }
  fs::path db() const { return home_->path() / "com.zembrik.mail" / "kiv-mail.db"; }

  static Value account(std::string id, std::string user) {
    kiv::mail::AccountConfig a;
    a.id = std::move(id);
    a.displayName = "Test";
    a.email = std::move(user);
    a.imapHost = "127.0.0.1";
    a.imapPort = dovecot_->tls_port();
    a.smtpHost = "127.0.0.1";
    a.smtpPort = 1;
    return kiv::mail::account_config_to_json(a);
  }

  std::optional<kiv::testing::TempDir> home_;
  static kiv::testing::DovecotServer* dovecot_;
};

kiv::testing::DovecotServer* SyncAccountIntegration::dovecot_ = nullptr;

TEST_F(SyncAccountIntegration, ARunAFailedRunAndAnEmptyId) {
  ASSERT_TRUE(dovecot_->append("bob@example.test", "INBOX",
                               {{seed_message(1), {}, ""}, {seed_message(2), {}, ""}}));
  auto s = start();
  ASSERT_EQ(s->resolve("account_add", {{"cfg", account("b", "bob@example.test")},
                                       {"password", "bob-secret"}})["ok"],
            true);
  (void)s->events();
  EXPECT_EQ(s->resolve("sync_account", {{"accountId", "b"}}),
            Value::parse(R"({"ok":true,"data":{"folders":1,"messages":2}})"));
  auto events = s->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(
      events[0],
      Value::parse(R"({"event":"sync://state","payload":{"accountId":"b","state":"syncing"}})"));
  EXPECT_EQ(events[1]["payload"],
            Value::parse(R"({"accountId":"b","folderId":"b:INBOX","fetched":1,"total":2})"));
  EXPECT_EQ(events[3]["payload"]["state"], "idle");
  EXPECT_EQ(events[4], Value::parse(R"({"event":"mail://new","payload":"b:b:INBOX:1"})"));

  EXPECT_EQ(
      s->resolve("sync_account", {{"accountId", ""}}),
      Value::parse(
          R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"account_id 不能为空"}})"));
  EXPECT_TRUE(s->events().empty());

  // A failed run: syncing, error, and only the code on standard error.
  auto sync = s->resolve("sync_account", {{"accountId", "nope"}});
  EXPECT_EQ(sync["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(s->events().size(), 2u);
  EXPECT_NE(s->err().find("[sync_account] NOT_FOUND\n"), std::string::npos) << s->err();
}

TEST_F(SyncAccountIntegration, AKilledPullLeavesAStoreTheNextPassCompletes) {
  const std::string user = "alice@example.test";
  ASSERT_TRUE(dovecot_->append(user, "INBOX", {{seed_message(0), {}, ""}}));
  {
    auto s = start();
    ASSERT_EQ(s->resolve("account_add",
                         {{"cfg", account("a", user)}, {"password", "alice-secret"}})["ok"],
              true);
    ASSERT_EQ(s->resolve("sync_account", {{"accountId", "a"}})["ok"], true);
  }
  std::vector<kiv::testing::SeedMessage> bulk;
  for (int n = 1; n <= 2000; ++n) bulk.push_back({seed_message(n), {}, ""});
  ASSERT_TRUE(dovecot_->append(user, "INBOX", bulk));

  auto s = start();
  ASSERT_GT(s->send("sync_account", {{"accountId", "a"}}), 0);
  bool halfway = s->wait_for_event(
      [](const Value& e) {
        return e["event"] == "mail://sync-progress" && e["payload"]["fetched"].get<int>() >= 700;
      },
      std::chrono::milliseconds(180'000));
  ASSERT_TRUE(halfway);
  s->kill_hard();
  const std::string stored_then = query(db(), "SELECT COUNT(*) FROM messages");

  EXPECT_EQ(query(db(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(db(), "SELECT last_seen_uid FROM folders WHERE id='a:INBOX'"), "1");

  auto again = start();
  EXPECT_EQ(again->resolve("sync_account", {{"accountId", "a"}})["ok"], true) << stored_then;
  again->finish();
  EXPECT_EQ(query(db(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM messages WHERE folder_id='a:INBOX'"), "2001");
  EXPECT_EQ(query(db(), "SELECT COUNT(DISTINCT uid) FROM messages WHERE folder_id='a:INBOX'"),
            "2001");
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM fts_index"), "2001");
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM fts"), "2001");
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM attachments"), "2001");
  EXPECT_EQ(query(db(),
                  "SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM "
                  "fts_index i WHERE i.message_pk=m.id)"),
            "0");
  EXPECT_EQ(query(db(), "SELECT last_seen_uid FROM folders WHERE id='a:INBOX'"), "2001");
  // The cursor moved once past the whole pull: a message is offered as new
  // by at most one pass.
  const std::string cursor =
      query(db(), "SELECT value FROM ai_settings WHERE key LIKE 'mail-notify:v1:imap:a:INBOX:%'");
  EXPECT_EQ(cursor, R"({"high":2001,"seen":["a:a:INBOX:2001"]})");
}

}  // namespace
