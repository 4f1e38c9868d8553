// `sync_account` through kiv-invoke against Dovecot: the reply and events
// of a real run, the first pass of a full mailbox with a search over it,
// refusals and failures, and a run killed halfway through a large pull.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kiv-core-keyring/file_vault.h"
#include "mail-core/account_config.h"
#include "tests/support/empty_keyring.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

// Builds a multipart message with sixty lines of mixed English and Chinese text and exactly one
// attachment, named after n. The single attachment lets a test expect as many attachment rows as
// messages: 2001 seeded messages must give 2001 rows.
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

// The Message-ID and the sender come from n, so callers keep n distinct within one account: the
// full-mailbox test uses 1 to 57 for INBOX, 101 to 103 for Sent, then 200 and 201. The Date is the
// same for every message, so it cannot tell them apart.
std::string plain_message(int n, std::string_view subject) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.test>\r\nTo: carol@example.test\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <p" + std::to_string(n) +
         "@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody " +
         std::to_string(n) + "\r\n";
}

// A GBK subject, an RFC 2231 file name and an HTML-only body with a CJK
// phrase among ordinary messages.
std::string first_pass_message(int n) {
  // The number doubles as the UID, because the messages are appended in order to an unused INBOX.
  // The special cases 58 to 60 sit at the top end, inside the newest 50 that a first pass stores;
  // below 11 they would never reach the store.
  if (n == 58)
    return "From: a@example.test\r\nSubject: =?GBK?B?vL62yLGouOY=?=\r\nDate: Tue, 01 Dec 2026 "
           "10:00:00 +0000\r\n\r\nquarterly\r\n";
  if (n == 59)
    return "From: b@example.test\r\nSubject: with file\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\nsee file\r\n--zz\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--zz--\r\n";
  // There is no plain text part here, so a search can find the phrase only if the text is taken
  // out of the HTML.
  if (n == 60)
    return "From: c@example.test\r\nSubject: html only\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>本周项目进度更新"
           "</p></body></html>\r\n";
  return plain_message(n, "Inbox " + std::to_string(n));
}

// One Dovecot serves the whole suite, and mailboxes outlive a single test. Each test therefore has
// users of its own, and the UIDs and counts it expects hold only while no other test appends to
// those mailboxes.
class SyncAccountIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() {
    start_dovecot_for({{"alice@example.test", "alice-secret"},
                       {"bob@example.test", "bob-secret"},
                       {"carol@example.test", "carol-secret"},
                       {"dave@example.test", "dave-secret"},
                       {"erin@example.test", "erin-secret"}});
  }
  static void TearDownTestSuite() { stop_servers(); }

  // Adds the account (its login checked) and forgets the events so far.
  static void add_account(InvokeSession& s, std::string id, std::string user, std::string password,
                          bool disabled = false) {
    // A fatal assertion in a helper leaves only the helper, not the calling test. After a failed
    // add the events are not dropped either, so later event checks in that test fail as well.
    ASSERT_EQ(s.resolve("account_add", {{"cfg", account(std::move(id), std::move(user), disabled)},
                                        {"password", std::move(password)}})["ok"],
              true);
    (void)s.events();
  }

  static Value account(std::string id, std::string user, bool disabled = false) {
    // The record points at the suite's Dovecot on its TLS port. The password is no part of it:
    // account_add takes that as a separate argument.
    kiv::mail::AccountConfig a;
    a.disabled = disabled;
    a.id = std::move(id);
    a.displayName = "Test";
    a.email = std::move(user);
    a.imapHost = "127.0.0.1";
    a.imapPort = dovecot().tls_port();
    a.smtpHost = "127.0.0.1";
    a.smtpPort = 1;
    return kiv::mail::account_config_to_json(a);
  }
};

TEST_F(SyncAccountIntegration, ARunAFailedRunAndAnEmptyId) {
  ASSERT_TRUE(dovecot().append("bob@example.test", "INBOX",
                               {{seed_message(1), {}, ""}, {seed_message(2), {}, ""}}));
  auto s = start();
  add_account(*s, "b", "bob@example.test", "bob-secret");
  // A folder is counted when messages were pulled from it: only INBOX holds mail here, hence one
  // folder and two messages.
  EXPECT_EQ(s->resolve("sync_account", {{"accountId", "b"}}),
            Value::parse(R"({"ok":true,"data":{"folders":1,"messages":2}})"));
  auto events = s->events();
  // The five are syncing, one progress event for each of the two messages, idle, and a single
  // new-mail event.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(
      events[0],
      Value::parse(R"({"event":"sync://state","payload":{"accountId":"b","state":"syncing"}})"));
  EXPECT_EQ(events[1]["payload"],
            Value::parse(R"({"accountId":"b","folderId":"b:INBOX","fetched":1,"total":2})"));
  EXPECT_EQ(events[3]["payload"]["state"], "idle");
  // Two messages arrived but one event is sent, after idle, and it names the lowest new UID. The
  // payload joins account id, folder id and UID; the folder id already starts with the account id,
  // which is why "b" appears twice.
  EXPECT_EQ(events[4], Value::parse(R"({"event":"mail://new","payload":"b:b:INBOX:1"})"));

  EXPECT_EQ(
      s->resolve("sync_account", {{"accountId", ""}}),
      Value::parse(
          R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"account_id 不能为空"}})"));
  // An empty id is refused before the syncing state is announced, whereas the unknown id below
  // still goes through syncing and error.
  EXPECT_TRUE(s->events().empty());

  // A failed run: syncing, error, and only the code on standard error.
  auto sync = s->resolve("sync_account", {{"accountId", "nope"}});
  EXPECT_EQ(sync["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(s->events().size(), 2u);
  EXPECT_NE(s->err_containing("[sync_account] NOT_FOUND\n").find("[sync_account] NOT_FOUND\n"),
            std::string::npos)
      << s->err();
}

// A first pass takes at most the newest 50 messages of a folder. Of 60 in INBOX it stores UIDs 11
// to 60, and with the 3 in Sent that makes 53. Junk and Archive are listed in the store but not
// pulled.
TEST_F(SyncAccountIntegration, FirstPassOfAFullMailbox) {
  const std::string user = "carol@example.test";
  std::vector<kiv::testing::SeedMessage> inbox;
  for (int n = 1; n <= 60; ++n) inbox.push_back({first_pass_message(n), {}, ""});
  ASSERT_TRUE(dovecot().append(user, "INBOX", inbox));
  std::vector<kiv::testing::SeedMessage> sent;
  for (int n = 1; n <= 3; ++n) sent.push_back({plain_message(100 + n, "sent"), {"\\Seen"}, ""});
  ASSERT_TRUE(dovecot().append(user, "Sent", sent));
  ASSERT_TRUE(dovecot().append(user, "Junk", {{plain_message(200, "junk"), {}, ""}}));
  ASSERT_TRUE(dovecot().append(user, "Archive", {{plain_message(201, "old"), {}, ""}}));
  ASSERT_TRUE(dovecot().create_mailbox(user, "Projects/2026"));
  auto s = start();
  add_account(*s, "c", user, "carol-secret");

  EXPECT_EQ(s->resolve("sync_account", {{"accountId", "c"}}),
            Value::parse(R"({"ok":true,"data":{"folders":2,"messages":53}})"));
  auto events = s->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(
      events[0],
      Value::parse(R"({"event":"sync://state","payload":{"accountId":"c","state":"syncing"}})"));
  std::map<std::string, std::vector<Value>> progress;
  std::vector<Value> news;
  // Zero means no idle event yet. It cannot be mistaken for a real position, since index 0 is the
  // syncing event checked above and the loop starts at 1.
  std::size_t idle_at = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const Value& payload = events[i]["payload"];
    if (events[i]["event"] == "mail://sync-progress") {
      EXPECT_EQ(idle_at, 0u) << i;
      // Grouping by folder keeps the check independent of the order in which the folders are
      // pulled; within a folder the order still counts.
      progress[payload["folderId"].get<std::string>()].push_back(payload);
    } else if (events[i]["event"] == "sync://state") {
      EXPECT_EQ(payload, Value::parse(R"({"accountId":"c","state":"idle"})"));
      idle_at = i;
    } else {
      EXPECT_EQ(events[i]["event"], "mail://new");
      EXPECT_GT(i, idle_at);
      news.push_back(payload);
    }
  }
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& [folder, payloads] : progress) {
    // The total is what this pass will pull, not the size of the mailbox: 50 for INBOX although it
    // holds 60. The fetched count must climb from 1 to that total without a gap.
    const std::size_t n = folder == "c:INBOX" ? 50 : 3;
    ASSERT_EQ(payloads.size(), n) << folder;
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(
          payloads[i],
          (Value{{"accountId", "c"}, {"folderId", folder}, {"fetched", i + 1}, {"total", n}}));
  }
  // Each folder announces its lowest stored UID, so INBOX gives 11 (60 - 50 + 1) and not 1.
  EXPECT_EQ(news, (std::vector<Value>{"c:c:Sent:1", "c:c:INBOX:11"}));

  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MIN(uid) || ' ' || MAX(uid) FROM messages "
                "WHERE folder_id='c:INBOX'"),
            "50 11 60");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE folder_id='c:Sent'"), "3");
  // The inner ORDER BY feeds the rows in by id, which puts Archive before Junk in the joined text.
  // Both zeros matter: no message stored and no UID marked as seen.
  EXPECT_EQ(sql("SELECT group_concat(id || '=' || special_use || '/' || last_seen_uid || "
                "'/' || (SELECT COUNT(*) FROM messages m WHERE m.folder_id=f.id), ' ') "
                "FROM (SELECT * FROM folders ORDER BY id) f WHERE special_use IN "
                "('junk','archive')"),
            "c:Archive=archive/0/0 c:Junk=junk/0/0");
  // Only the child mailbox was created; its parent gets a folder row all the same, unsubscribed.
  EXPECT_EQ(sql("SELECT subscribed FROM folders WHERE id='c:Projects'"), "0");
  EXPECT_EQ(sql("SELECT subject FROM messages WHERE id='c:c:INBOX:58'"), "季度报告");
  EXPECT_EQ(sql("SELECT group_concat(id || ' ' || filename || ' ' || mime, ',') FROM "
                "attachments"),
            "c:c:INBOX:59#0 报告.pdf application/pdf");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fts_index"), "53");
  // Baselined: the cursor stands at the newest message, nothing offered.
  EXPECT_EQ(sql("SELECT json_extract(value, '$.high') FROM ai_settings WHERE key LIKE "
                "'mail-notify:v1:imap:c:INBOX:%'"),
            "60");

  auto found = s->resolve("ai_search", {{"query", "进度更新"}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  ASSERT_EQ(found["data"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"][0]["id"], "c:c:INBOX:60");
  auto by_subject = s->resolve("ai_search", {{"query", "季度报告"}});
  ASSERT_EQ(by_subject["data"].size(), 1u) << by_subject.dump();
  EXPECT_EQ(by_subject["data"][0]["id"], "c:c:INBOX:58");
}

TEST_F(SyncAccountIntegration, AWrongPasswordADisabledAccountAndARefusedGmailRecord) {
  ASSERT_TRUE(dovecot().append("dave@example.test", "INBOX", {{plain_message(1, "d"), {}, ""}}));
  {
    auto first = start();
    add_account(*first, "w", "dave@example.test", "dave-secret");
    add_account(*first, "off", "erin@example.test", "erin-secret", true);
  }
  // The password has changed on the server's side since the account was
  // added, and the program has started afresh.
  put_secret("w", "wrong");
  const fs::path dovecot_log = dovecot().dir() / "dovecot.log";
  // The log already holds the logins made by account_add, including the disabled account's. Its
  // size is taken before the new session starts, so that the later search covers only what this
  // session caused.
  const auto log_mark = fs::file_size(dovecot_log);
  auto s = start();

  // A wrong password: syncing, error, the code alone on standard error, and
  // no session left behind.
  EXPECT_EQ(s->resolve("sync_account", {{"accountId", "w"}}),
            Value::parse(R"({"ok":false,"error":{"code":"AUTH_FAILED","message":")"
                         "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"
                         R"("}})"));
  EXPECT_EQ(
      s->events(),
      (std::vector<Value>{
          Value::parse(R"({"event":"sync://state","payload":{"accountId":"w","state":"syncing"}})"),
          Value::parse(
              R"({"event":"sync://state","payload":{"accountId":"w","state":"error"}})")}));
  const std::string err = s->err_containing("[sync_account] AUTH_FAILED\n");
  EXPECT_NE(err.find("[sync_account] AUTH_FAILED\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong"), std::string::npos) << err;
  auto who = dovecot().doveadm({"who"});
  ASSERT_TRUE(who);
  EXPECT_EQ(who->find("dave@example.test"), std::string::npos) << *who;

  // A disabled account: cancelled before any connection.
  auto cancelled = s->resolve("sync_account", {{"accountId", "off"}});
  EXPECT_EQ(cancelled["error"]["code"], "CANCELLED") << cancelled.dump();
  // The refusal of a disabled account still comes with two events, though no connection is made.
  EXPECT_EQ(s->events().size(), 2u);
  std::ifstream log(dovecot_log);
  log.seekg(static_cast<std::streamoff>(log_mark));
  const std::string since((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The failed login of the first account must show up in this stretch of the log. That proves the
  // log was written and read, so the absence of the disabled account means something.
  EXPECT_NE(since.find("dave@example.test"), std::string::npos) << since;
  EXPECT_EQ(since.find("erin@example.test"), std::string::npos) << since;

  // A record that turned into an unsupported Gmail one is refused even
  // while its session from the last run is pooled.
  add_account(*s, "g", "dave@example.test", "dave-secret");
  ASSERT_EQ(s->resolve("sync_account", {{"accountId", "g"}})["ok"], true);
  {
    // The row is changed behind the running child through a connection of the test's own. Only the
    // address differs afterwards, so the refusal below shows that the child reads the record again
    // for each sync.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, "UPDATE accounts SET email='dave@gmail.com' WHERE id='g'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
  }
  (void)s->events();
  EXPECT_EQ(s->resolve("sync_account", {{"accountId", "g"}}),
            Value::parse(R"({"ok":false,"error":{"code":"GMAIL_NOT_SUPPORTED","message":")"
                         "当前版本暂不支持 Gmail，请使用其他邮箱。"
                         R"("}})"));
}

TEST_F(SyncAccountIntegration, AKilledPullLeavesAStoreTheNextPassCompletes) {
  const std::string user = "alice@example.test";
  // This one message gets UID 1 and is synced before the bulk arrives. Without that the large pull
  // would be a first pass, which stores only the newest 50 and would never reach the 700 messages
  // awaited below.
  ASSERT_TRUE(dovecot().append(user, "INBOX", {{seed_message(0), {}, ""}}));
  {
    auto s = start();
    add_account(*s, "a", user, "alice-secret");
    ASSERT_EQ(s->resolve("sync_account", {{"accountId", "a"}})["ok"], true);
  }
  std::vector<kiv::testing::SeedMessage> bulk;
  // The bulk takes UIDs 2 to 2001, one above each message's own number.
  for (int n = 1; n <= 2000; ++n) bulk.push_back({seed_message(n), {}, ""});
  ASSERT_TRUE(dovecot().append(user, "INBOX", bulk));

  auto s = start();
  ASSERT_GT(s->send("sync_account", {{"accountId", "a"}}), 0);
  bool halfway = s->wait_for_event(
      [](const Value& e) {
        // The event name is tested first because state events carry no fetched count to convert.
        return e["event"] == "mail://sync-progress" && e["payload"]["fetched"].get<int>() >= 700;
      },
      std::chrono::milliseconds(180'000));
  ASSERT_TRUE(halfway);
  s->kill_hard();
  // How many rows were stored by the kill depends on timing, so the count is asserted nowhere and
  // only explains a failure further down.
  const std::string stored_then = sql("SELECT COUNT(*) FROM messages");

  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  // At least 700 messages had been fetched, yet the folder still stands at UID 1. The next pass
  // thus starts again at UID 2 and cannot skip what the killed one left out.
  EXPECT_EQ(sql("SELECT last_seen_uid FROM folders WHERE id='a:INBOX'"), "1");

  auto again = start();
  EXPECT_EQ(again->resolve("sync_account", {{"accountId", "a"}})["ok"], true) << stored_then;
  again->finish();
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE folder_id='a:INBOX'"), "2001");
  // Together with the plain count this shows that messages stored before the kill were not stored
  // a second time when fetched again.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT uid) FROM messages WHERE folder_id='a:INBOX'"), "2001");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fts_index"), "2001");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM fts"), "2001");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM attachments"), "2001");
  // Equal totals could hide a missing entry balanced by a stray one, so each message is also
  // matched to its own index row.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM "
                "fts_index i WHERE i.message_pk=m.id)"),
            "0");
  EXPECT_EQ(sql("SELECT last_seen_uid FROM folders WHERE id='a:INBOX'"), "2001");
  // The cursor moved once past the whole pull: a message is offered as new
  // by at most one pass.
  const std::string cursor =
      sql("SELECT value FROM ai_settings WHERE key LIKE 'mail-notify:v1:imap:a:INBOX:%'");
  EXPECT_EQ(cursor, R"({"high":2001,"seen":["a:a:INBOX:2001"]})");
}

}  // namespace
