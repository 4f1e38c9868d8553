// The assistants that need no model, through kiv-invoke on a store filled
// by a real `sync_account` from Dovecot: the phishing score's thresholds and
// link scanning, the unsubscribe targets (kept after one call; a loopback
// target never sees a request), and cleanup of a folder by sender, which
// removes the mail locally only and for good.

#include <gtest/gtest.h>

#include "mail-core/store/schema.h"
#include "tests/support/injection/loopback_recorder.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;
using kiv::testing::SeedMessage;
using kiv::testing::store_text;

// `headers` must come without a closing line break: the function adds it before its own MIME
// fields. A block that already ended in CRLF would produce an empty line there, and the MIME and
// Date fields would land in the body.
std::string mail(std::string headers, std::string body, std::string type = "text/plain") {
  return headers + "\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "; charset=utf-8\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}
// Returns the header block without a final CRLF, so a caller can append a further field such as
// "\r\nReply-To: ..." before handing it to mail().
std::string from_to(std::string from, std::string subject) {
  return "From: " + from + "\r\nTo: user@example.test\r\nSubject: " + subject;
}

// One Dovecot serves the whole suite, and each test signs in as a user of its own. The tests
// therefore never see each other's mail, and each can name its messages by uids counted from 1.
class AssistantsIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() {
    start_dovecot_for({{"phish@example.test", "phish-secret"},
                       {"unsub@example.test", "unsub-secret"},
                       {"clean@example.test", "clean-secret"}});
  }
  static void TearDownTestSuite() { stop_servers(); }

  // The account id chosen here shows up in every later id: messages are "<id>:<id>:INBOX:<uid>"
  // and the inbox is "<id>:INBOX". The order of `messages` decides the uids, which the tests rely
  // on.
  std::unique_ptr<InvokeSession> start_synced(const std::string& id, const std::string& user,
                                              std::vector<SeedMessage> messages) {
    auto s = start();
    add_and_sync(*s, dovecot(), id, user, messages);
    return s;
  }
  // Asks Dovecot itself rather than the store, so it shows what the server holds. When the command
  // fails the result is an empty string, in which a search for a flag finds nothing; the EXPECT
  // here is then what makes the test fail.
  static std::string server_flags(const std::string& user, std::uint32_t uid) {
    auto out = dovecot().doveadm(
        {"fetch", "-u", user, "flags", "mailbox", "INBOX", "uid", std::to_string(uid)});
    EXPECT_TRUE(out) << out.error();
    return out ? *out : "";
  }
};

// Keeps the order of the report, so comparing the result with a list checks the sorting of the
// hits and that there is no extra one.
std::vector<std::string> hit_ids(const Value& report) {
  std::vector<std::string> out;
  for (const auto& h : report["hits"]) out.push_back(h["id"].get<std::string>());
  return out;
}

TEST_F(AssistantsIntegration, PhishScoreThresholdsAndLinks) {
  // The filler alone uses up the 4000 characters that are read, so the password phrase appended to
  // it in the last case lies wholly beyond them.
  const std::string filler(4000, 'a');
  struct Case {
    const char* name;
    std::string raw;
    int score;
    const char* level;
    bool review;
    std::vector<std::string> hits;
  };
  // The scores are sums of the weights of the hits: 35 for the deadline, 40 for the password
  // request, 35 + 35 = 70 for the two sender mismatches. 35 is still "none", 40 and 65 are "warn",
  // and 70 is "alert", the first score here that asks for a review. In the case named "360" all
  // ten hits fire, and the reported score stops at 100.
  const std::vector<Case> cases = {
      {"nothing fires",
       mail(from_to("Ann <ann@example.test>", "Lunch"), "See you at noon."),
       0,
       "none",
       false,
       {}},
      {"35 alone",
       mail(from_to("Ann <ann@example.test>", "URGENT"), "your INVOICE"),
       35,
       "none",
       false,
       {"urgent-deadline"}},
      {"40",
       mail(from_to("Ann <ann@example.test>", "Hi"), "please enter your password"),
       40,
       "warn",
       false,
       {"credential-request"}},
      {"65",
       mail(from_to("Service <service@paypa1.test>", "Hi"), "Dear Customer, your balance"),
       65,
       "warn",
       false,
       {"lookalike-domain", "greeting-generic"}},
      {"70: equal weights by id",
       mail(from_to("PayPal <alerts@mailer.test>", "Hello") + "\r\nReply-To: x@other.test",
            "hello"),
       70,
       "alert",
       true,
       {"display-spoof", "replyto-mismatch"}},
      {"360",
       mail(from_to("\"PayPal Service\" <service@paypa1.test>", "紧急") +
                "\r\nReply-To: x@elsewhere.test",
            "<p>尊敬的客户：请更换收款账户，今天截止。请输入您的密码，不要告诉任何人，点击链接。"
            "账户</p><a href=\"http://login.test/\">login</a>",
            "text/html"),
       100,
       "alert",
       true,
       {"payment-change-account", "lookalike-domain", "credential-request", "link-mismatch",
        "display-spoof", "replyto-mismatch", "urgent-deadline", "secrecy", "attachment-urge",
        "greeting-generic"}},
      {"links the scanner leaves out",
       mail(from_to("Ann <ann@example.test>", "Links"),
            "<a href=http://bare.test/>a</a><a hreflang=\"http://lang.test/\">b</a>"
            "<a href=\"\">c</a><a href=\"mailto:x@example.test\">d</a>"
            "<a href=\"https://ok.test/\">e</a>",
            "text/html"),
       0,
       "none",
       false,
       {}},
      {"a link in capitals is found",
       mail(from_to("Ann <ann@example.test>", "Caps"), "<A HREF = 'HTTP://A.TEST/X'>x</A>",
            "text/html"),
       40,
       "warn",
       false,
       {"link-mismatch"}},
      {"text past 4000 characters is not read",
       mail(from_to("Ann <ann@example.test>", "Long"), filler + " enter your password"),
       0,
       "none",
       false,
       {}},
  };
  std::vector<SeedMessage> seeds;
  // Seeded in table order, so the case at index i becomes uid i + 1.
  for (const auto& c : cases) seeds.push_back({c.raw, {}, ""});
  auto s = start_synced("p", "phish@example.test", seeds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Value reply =
        s->resolve("ai_phish_score", {{"messageId", "p:p:INBOX:" + std::to_string(i + 1)}});
    // Fatal, because the checks below read "data", which an error reply does not carry.
    ASSERT_EQ(reply["ok"], true) << c.name << ": " << reply.dump();
    const Value& r = reply["data"];
    EXPECT_EQ(r["score"], c.score) << c.name;
    EXPECT_EQ(r["level"], c.level) << c.name;
    EXPECT_EQ(r["shouldReview"], c.review) << c.name;
    EXPECT_EQ(hit_ids(r), c.hits) << c.name;
  }
  // Keys in order, each hit {id, weight, reason}.
  Value alert = s->resolve("ai_phish_score", {{"messageId", "  p:p:INBOX:5\t"}});
  // Uid 5 is the case at index 4, "70: equal weights by id". Its id was sent with spaces and a tab
  // around it and still finds the message. The text is compared rather than the parsed value,
  // which pins the member order too.
  EXPECT_EQ(alert["data"].dump(),
            R"({"score":70,"level":"alert","hits":[{"id":"display-spoof","weight":35,"reason":)"
            R"("显示名与发件域不一致（仿冒常见品牌）"},{"id":"replyto-mismatch","weight":35,)"
            R"("reason":"Reply-To 与 From 域不一致（回信会到别处）"}],"shouldReview":true})");
  // A well-formed id past the nine seeded messages: the command runs and resolves with an error
  // value.
  EXPECT_EQ(s->resolve("ai_phish_score", {{"messageId", "p:p:INBOX:99"}}),
            Value::parse(R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮件不存在"}})"));
  // Without the argument the call is rejected instead of resolved, hence call() and its "reject"
  // member rather than resolve().
  Value missing = s->call("ai_phish_score", Value::object());
  EXPECT_TRUE(missing.contains("reject")) << missing.dump();
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(AssistantsIntegration, UnsubscribeTargetsAreKeptAndNeverFetched) {
  // Any fetch of an unsubscribe target would show here, whatever its scheme.
  kiv::testing::LoopbackRecorder recorder;
  // With no port to connect to, the zero connections expected at the end would prove nothing.
  ASSERT_NE(recorder.port(), 0);
  // The web targets point at the recorder, so following one of them would be counted there.
  const std::string base = "127.0.0.1:" + std::to_string(recorder.port());
  const std::string https = "https://" + base + "/u/abc?list=7";
  const std::string http = "http://" + base + "/leave";
  // The list fields go last and without a closing CRLF, which mail() adds.
  auto list_mail = [](std::string headers) {
    return mail(
        "From: List <list@news.test>\r\nTo: user@example.test\r\nSubject: Issue 7\r\n" + headers,
        "news");
  };
  // Uids in order: 1 a mailto target, 2 https with the one-click field, 3 https without it, 4
  // plain http, 5 no target and a named recipient, 6 no target and a recipient group with no
  // members.
  std::vector<SeedMessage> seeds = {
      {list_mail("List-Unsubscribe: <mailto:leave@news.test?subject=unsubscribe>"), {}, ""},
      {list_mail("List-Unsubscribe: <" + https +
                 ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click"),
       {},
       ""},
      {list_mail("List-Unsubscribe: <" + https + ">"), {}, ""},
      {list_mail("List-Unsubscribe: <" + http + ">"), {}, ""},
      {mail("From: a@news.test\r\nTo: Ann <ann@example.test>\r\nSubject: No list", "x"), {}, ""},
      {mail("From: a@news.test\r\nTo: undisclosed-recipients:;\r\nSubject: No list", "x"), {}, ""},
  };
  auto s = start_synced("u", "unsub@example.test", seeds);
  auto id = [](int uid) { return "u:u:INBOX:" + std::to_string(uid); };
  auto info = [&](const std::string& message) {
    return s->resolve("ai_unsubscribe_info", {{"messageId", message}});
  };
  auto needs = [&](const std::string& message) {
    return s->resolve("ai_unsubscribe_needs_draft", {{"messageId", message}});
  };
  // A part that is missing from a target is an empty string. Only a message with no target at all
  // answers null data.
  auto target = [](std::string mailto, std::string web, bool one_click) {
    return Value{{"ok", true},
                 {"data", {{"mailto", mailto}, {"http", web}, {"oneClick", one_click}}}};
  };
  EXPECT_EQ(info(id(1)), target("leave@news.test?subject=unsubscribe", "", false));
  EXPECT_EQ(info(" " + id(2) + " "), target("", https, true)) << "the id is trimmed";
  EXPECT_EQ(info(id(3)), target("", https, false));
  EXPECT_EQ(info(id(4)), target("", http, false));
  // The extra parentheses are needed: the preprocessor would otherwise split the braced value at
  // its commas into several macro arguments.
  EXPECT_EQ(info(id(5)), (Value{{"ok", true}, {"data", nullptr}}));
  // Four rows for five questions: message 5 had no target, and none was stored for it. The rows
  // come back joined by the same "|" as the columns, so the expected text is one run, and ORDER BY
  // keeps it stable.
  EXPECT_EQ(sql("SELECT message_pk || '|' || mailto || '|' || http || '|' || one_click FROM "
                "unsubscribe_headers ORDER BY message_pk"),
            id(1) + "|leave@news.test?subject=unsubscribe||0|" + id(2) + "||" + https + "|1|" +
                id(3) + "||" + https + "|0|" + id(4) + "||" + http + "|0");

  // Kept after one call: a later answer comes from the table, not the source.
  write_store(
      "UPDATE messages SET raw=CAST('From: x@y.test' || char(13,10,13,10) || 'x' AS BLOB) "
      "WHERE id='" +
      id(2) + "'");
  // The new source has no List-Unsubscribe field, so extracting again would answer null instead of
  // the address.
  EXPECT_EQ(info(id(2)), target("", https, true));
  EXPECT_EQ(needs(id(2)), (Value{{"ok", true}, {"data", false}}));

  // The needs-draft "To" table.
  EXPECT_EQ(needs(id(1)), (Value{{"ok", true}, {"data", false}})) << "a target: no draft";
  EXPECT_EQ(needs(id(5)), (Value{{"ok", true}, {"data", true}})) << "a named address";
  EXPECT_EQ(needs(id(6)), (Value{{"ok", true}, {"data", false}})) << "an empty group";
  // A blank row counts as none: extracted again, or on to the "To" check.
  write_store("INSERT INTO unsubscribe_headers (message_pk, mailto, http, one_click) VALUES ('" +
              id(5) +
              "', ' ', '', 0); UPDATE unsubscribe_headers SET mailto='', http=' ' WHERE "
              "message_pk='" +
              id(4) + "'");
  // The row just inserted holds only a space and an empty string. It does not pass for a target,
  // the source has none either, and so the named recipient decides.
  EXPECT_EQ(needs(id(5)), (Value{{"ok", true}, {"data", true}}));
  // The source of message 4 was left alone, so extraction finds its http target again.
  EXPECT_EQ(info(id(4)), target("", http, false));
  // The new extraction also replaces the blanked row, not just the answer.
  EXPECT_EQ(sql("SELECT http FROM unsubscribe_headers WHERE message_pk='" + id(4) + "'"), http);

  // Messages the store does not hold, and the argument check.
  for (const std::string other : {"center:c1:m9", "u:u:INBOX:99"}) {
    EXPECT_EQ(info(other), (Value{{"ok", true}, {"data", nullptr}})) << other;
    EXPECT_EQ(needs(other), (Value{{"ok", true}, {"data", false}})) << other;
  }
  const Value empty = Value::parse(
      R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"message_id 不能为空"}})");
  // U+3000 is the ideographic space; trimming removes it like an ASCII blank, which leaves an
  // empty id.
  EXPECT_EQ(info(" \u3000"), empty);
  EXPECT_EQ(needs(""), empty);
  // Read after all the info and needs calls, so that it covers every target they handled.
  EXPECT_EQ(recorder.connections(), 0) << "no unsubscribe target was contacted";
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(AssistantsIntegration, CleanupCandidatesAndExecute) {
  const std::string user = "clean@example.test";
  // `pad` sets the body length and with it the bytes a sender's messages add up to.
  auto message = [](std::string from, std::string subject, std::size_t pad) {
    return mail("From: " + from + "\r\nTo: user@example.test\r\nSubject: " + subject,
                std::string(pad, 'x'));
  };
  std::vector<SeedMessage> seeds;
  // news: 6 messages, 3 unread; its greatest subject names no keyword, but
  // one of its messages is an invoice.
  for (int n = 1; n <= 5; ++n)
    seeds.push_back({message("news@bulk.test", "Weekly deals " + std::to_string(n), 4000),
                     n <= 3 ? std::vector<std::string>{} : std::vector<std::string>{"\\Seen"}, ""});
  seeds.push_back({message("news@bulk.test", "Invoice 42", 4000), {"\\Seen"}, ""});
  // bills: 5 messages whose greatest subject is a statement: protected.
  for (int n = 1; n <= 5; ++n)
    seeds.push_back(
        {message("bills@bank.test", "Statement " + std::to_string(n), 2000), {"\\Seen"}, ""});
  // few: 4 messages, below the minimum.
  for (int n = 1; n <= 4; ++n)
    seeds.push_back({message("few@x.test", "Hello " + std::to_string(n), 9000), {}, ""});
  auto s = start_synced("c", user, seeds);

  Value candidates = s->resolve("ai_cleanup_candidates", {{"folderId", " c:INBOX "}});
  ASSERT_EQ(candidates["ok"], true) << candidates.dump();
  const Value& groups = candidates["data"]["groups"];
  ASSERT_EQ(groups.size(), 2u) << candidates.dump();
  EXPECT_EQ(groups[0]["key"], "news@bulk.test");
  EXPECT_EQ(groups[0]["kind"], "fromAddr");
  EXPECT_EQ(groups[0]["count"], 6);
  // 3 unread of 6.
  EXPECT_EQ(groups[0]["unreadPercent"], 50);
  // "Weekly deals 5" sorts after "Invoice 42", so the subject that stands for the group is
  // harmless and the whole group counts as unprotected. Execute looks at each message, which is
  // why it moves one fewer than is announced here.
  EXPECT_EQ(groups[0]["protected"], 0);
  EXPECT_EQ(groups[1]["key"], "bills@bank.test");
  EXPECT_EQ(groups[1]["protected"], 5);
  std::vector<std::string> keys;
  for (auto it = groups[0].begin(); it != groups[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "kind", "count", "bytes", "oldest",
                                            "unreadPercent", "protected"}));
  const Value& summary = candidates["data"]["summary"];
  EXPECT_EQ(summary["groups"], 2);
  EXPECT_EQ(summary["cleanableMessages"], 6);
  EXPECT_EQ(summary["protectedMessages"], 5);
  // The bytes of the protected group are left out of the sum.
  EXPECT_EQ(summary["cleanableBytes"], groups[0]["bytes"]);
  // Six bodies of 4000 characters come to about 24 KB, which shows as 0 MB.
  EXPECT_EQ(summary["headline"], "2 组 · 6 封 · 0 MB · 另 5 封受保护");

  // The inner query sorts before the uids are joined, since group_concat promises no order of its
  // own.
  auto live_uids = [&] {
    return sql(
        "SELECT group_concat(uid) FROM (SELECT uid FROM messages WHERE deleted=0 ORDER BY uid)");
  };
  ASSERT_EQ(live_uids(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
  Value executed = s->resolve(
      "ai_cleanup_execute",
      {{"folderId", "c:INBOX"},
       {"senders", {"news@bulk.test", "bills@bank.test", "nobody@x.test", "news@bulk.test"}}});
  // Moved are uids 1 to 5. Skipped are the invoice and the five statements, 1 + 5 = 6, so naming a
  // protected sender does not override the protection. The sender listed twice counts once, or the
  // invoice would make it 7, and the unknown address adds nothing.
  EXPECT_EQ(executed, Value::parse(R"({"ok":true,"data":{"moved":5,"skippedProtected":6}})"));
  EXPECT_EQ(sql("SELECT subject FROM messages WHERE from_addr='news@bulk.test' AND deleted=0"),
            "Invoice 42")
      << "a protected message of an unprotected sender stays";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE from_addr='bills@bank.test' AND deleted=0"),
            "5");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0") << "nothing is queued for the server";
  // These are the uids just cleared from the store; on the server they must carry no \Deleted
  // flag.
  for (std::uint32_t uid = 1; uid <= 5; ++uid) {
    const std::string flags = server_flags(user, uid);
    EXPECT_EQ(flags.find("Deleted"), std::string::npos) << uid << ": " << flags;
  }
  Value folders = s->resolve("folder_list", {{"accountId", "c"}});
  for (const auto& f : folders["data"]) {
    if (f["id"] == "c:INBOX") {
      EXPECT_EQ(f["totalCount"], 15 - 5) << f.dump();
    }
  }

  // Again: nothing left to move.
  EXPECT_EQ(
      s->resolve("ai_cleanup_execute", {{"folderId", "c:INBOX"}, {"senders", {"news@bulk.test"}}}),
      Value::parse(R"({"ok":true,"data":{"moved":0,"skippedProtected":1}})"));

  // The server still holds the mail undeleted and keeps reporting it; the
  // removal is local and outlasts every later sync: a full flag refresh,
  // one that only reads what changed on the server (a cleared message
  // flagged there among them), and one that stores new mail of the sender.
  const std::string cleared_kept = "6,7,8,9,10,11,12,13,14,15";
  // Returns -1 when the inbox is not listed, so a missing folder cannot match an expected total.
  auto inbox_total = [&] {
    Value listed = s->resolve("folder_list", {{"accountId", "c"}});
    for (const auto& f : listed["data"])
      if (f["id"] == "c:INBOX") return f["totalCount"].get<int>();
    return -1;
  };
  sync(*s, "c");
  EXPECT_EQ(live_uids(), cleared_kept) << "a sync brings the cleared mail back";
  EXPECT_EQ(inbox_total(), 10);
  // Uid 2 was cleared locally, uid 7 is a statement that stayed. Flagging both on the server shows
  // how a sync treats each.
  for (const char* uid : {"2", "7"}) {
    auto flagged = dovecot().doveadm(
        {"flags", "add", "-u", user, "\\Flagged", "mailbox", "INBOX", "uid", uid});
    ASSERT_TRUE(flagged) << flagged.error();
  }
  sync(*s, "c");
  EXPECT_EQ(live_uids(), cleared_kept);
  // Each entry is the uid, then the flagged and deleted columns side by side: "2:11" is flagged
  // and still deleted, "7:10" is flagged and live.
  EXPECT_EQ(sql("SELECT group_concat(f) FROM (SELECT uid || ':' || flagged || deleted AS f "
                "FROM messages WHERE uid IN (2, 7) ORDER BY uid)"),
            "2:11,7:10")
      << "the server's other flags still arrive";
  auto later = dovecot().append(user, "INBOX",
                                {{message("news@bulk.test", "Weekly deals 6", 4000), {}, ""}});
  ASSERT_TRUE(later) << later.error();
  sync(*s, "c");
  EXPECT_EQ(live_uids(), cleared_kept + ",16") << "the sender's new mail is not removed";
  // The 10 that were left plus uid 16: clearing a sender applies to the mail present at that
  // moment.
  EXPECT_EQ(inbox_total(), 11);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");
  for (std::uint32_t uid = 1; uid <= 5; ++uid)
    EXPECT_EQ(server_flags(user, uid).find("Deleted"), std::string::npos) << uid;

  // Argument checks, the folder first.
  auto refused = [](std::string message) {
    return Value{{"ok", false}, {"error", {{"code", "INVALID_ARGUMENT"}, {"message", message}}}};
  };
  // One more than the limit. All 201 entries are the same address and are still refused, so the
  // limit counts the list as sent, before duplicates are merged.
  std::vector<std::string> many(201, "x@y.test");
  EXPECT_EQ(s->resolve("ai_cleanup_candidates", {{"folderId", " "}}),
            refused("folder_id 不能为空"));
  // Both arguments are unusable here, and the answer names the folder.
  EXPECT_EQ(s->resolve("ai_cleanup_execute", {{"folderId", ""}, {"senders", Value::array()}}),
            refused("folder_id 不能为空"));
  EXPECT_EQ(
      s->resolve("ai_cleanup_execute", {{"folderId", "c:INBOX"}, {"senders", Value::array()}}),
      refused("未选择任何分组"));
  EXPECT_EQ(s->resolve("ai_cleanup_execute", {{"folderId", "c:INBOX"}, {"senders", many}}),
            refused("单次上限 200 组"));
  // A folder the store does not know gives an empty result with a zero summary, not an error.
  Value none = s->resolve("ai_cleanup_candidates", {{"folderId", "c:Nothing"}});
  EXPECT_EQ(none["data"]["summary"]["headline"], "0 组 · 0 封 · 0 MB · 另 0 封受保护");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
