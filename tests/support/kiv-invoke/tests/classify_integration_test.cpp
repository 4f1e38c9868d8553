// ai_classify_now on mail synced from Dovecot by a real `sync_account`,
// through kiv-invoke with the real core and core host against the
// scripted provider fake: 23 unlabelled messages of which a built-in
// sender, its subdomain and a stored pattern decide 3; the other 20 go to
// the model in two requests of ten lines with the exact prompt (a CJK
// preview cut at 200 characters); the labels' sources, the stored rule's
// hit count, the journal's claim facts (references checked with Python's
// hashlib), and the buckets that list them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/injection/loopback_recorder.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/model_invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/provider_fake.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using kiv::json::Value;
using kiv::testing::InvokeSession;
using kiv::testing::LoopbackRecorder;
using kiv::testing::ProviderFake;
using kiv::testing::RecordedRequest;
using kiv::testing::SeedMessage;

// The same constant configures the model slot and builds the expected Authorization header, so the
// header check proves that the stored secret reached the request unchanged.
constexpr const char* kClassifyKey = "sk-classify-0123456789abcdef";

// The test compares the whole prompt for equality, so any change to this wording, its line breaks
// or its punctuation in the core must be made here too. The text ends without a newline; the test
// adds one before the first mail line.
const std::string kTaskHead =
    "给下面每封邮件归入且仅归入一类：important / notification / newsletter / promotion。\n"
    "判据：important=需要本人尽快处理（合同/账单/客户/告警）；\n"
    "notification=机器自动通知（验证码/CI/登录提醒/账单提醒）；\n"
    "newsletter=订阅内容（周报/官方公告）；promotion=促销广告。\n"
    "只输出 JSON，不要解释：{\"items\":[{\"id\":\"<原样回填>\",\"class\":\"<类>\"}]}\n"
    "以下每行一封邮件：";

// Computes the claim references outside the core. It reads one message id per line, strips the
// newline before hashing and prints in input order, so its output can be compared with the
// collected references as one string.
constexpr const char* kHashScript = R"PY(
import hashlib, sys
for line in open(sys.argv[1], encoding="utf-8"):
    print("classify-" + hashlib.sha256(line.rstrip("\n").encode("utf-8")).hexdigest())
)PY";

// Builds a whole message with CRLF line ends and a blank line before the body. The minute is the
// only part of the date that varies, so it must stay within 0 to 59, and a larger minute means a
// newer mail.
std::string cls_mail(const std::string& from, const std::string& subject, int minute,
                     const std::string& body) {
  char date[64];
  std::snprintf(date, sizeof date, "Tue, 01 Dec 2026 10:%02d:00 +0000", minute);
  return "From: " + from + "\r\nTo: cls@example.test\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Counts pieces, not bytes: repeat("码", 150) is 150 characters but 450 bytes in UTF-8, which is
// what makes a cut by characters differ from a cut by bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Dovecot starts once for the suite with a single mailbox and is stopped after the last test, so a
// further test here would find the mail this one stored on the server.
class ClassifyInvokeIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() { start_dovecot_for({{"cls@example.test", "cls-secret"}}); }
  static void TearDownTestSuite() { stop_servers(); }
};

TEST_F(ClassifyInvokeIntegration, RulesThenTwoModelRequestsOnSyncedMail) {
  std::vector<SeedMessage> seeds;
  // The position in this list decides the UID the rest of the test uses: the first three seeds
  // become UIDs 1 to 3 and are the ones decided by rules. Inserting a seed in front would shift
  // every expectation below.
  seeds.push_back(
      {cls_mail("GitHub <noreply@github.com>", "[kiv] CI failed", 1, "Build 12"), {}, ""});
  seeds.push_back({cls_mail("Ci <ci@mail.github.com>", "Review requested", 2, "PR 7"), {}, ""});
  seeds.push_back(
      {cls_mail("Billing <billing@vendor.test>", "Invoice #2041 due", 3, "Pay by Friday"), {}, ""});
  // Here i is at once UID, minute and subject number, so a higher UID is also newer. That makes
  // "newest first" the same as counting UIDs down.
  for (int i = 4; i <= 23; ++i) {
    const std::string n = std::to_string(i);
    seeds.push_back({cls_mail("Person " + n + " <p" + n + "@corp.test>", "Topic " + n, i,
                              i == 7 ? repeat("码", 150) : "Body of mail " + n),
                     {},
                     ""});
  }
  // Stands in for the account service so that the last lines can show the run opened no connection
  // to it.
  LoopbackRecorder account_service;
  auto s = start({"KIV_ACCOUNT_BASE_URL=" + account_service.origin()});
  add_and_sync(*s, dovecot(), "c", "cls@example.test", seeds);
  ASSERT_EQ(sql("SELECT count(*) FROM messages WHERE folder_id='c:INBOX'"), "23");
  const std::string cjk = "c:c:INBOX:7";
  // The preview is overwritten with 300 characters because the 150 in the mail body would stay
  // below the cut at 200. The rule starts at 5 hits rather than 0, so that the later value of 6
  // shows one hit added to the stored count, not a count begun afresh.
  write_store("UPDATE messages SET preview='" + repeat("码", 300) + "' WHERE id='" + cjk +
              "';"
              "INSERT INTO label_rules (id, match_kind, match_value, label, hits, created_at) "
              "VALUES ('r-invoice','subject_regex','^Invoice #[0-9]+','important',5,1)");

  // The verdict depends on the request index, so each stored label tells which request carried the
  // message: newsletter for the first, important for the second.
  ProviderFake provider([&](const RecordedRequest& r, std::size_t index) {
    const auto ids =
        kiv::testing::classify_prompt_ids(kiv::testing::model_prompt_of(Value::parse(r.body)));
    return kiv::testing::model_chat_reply(
        kiv::testing::classify_verdicts(ids, index == 0 ? "newsletter" : "important"));
  });
  use_model(*s, {"summarizer", "prov", "model-c", provider.origin() + "/v1", kClassifyKey});

  // The spaces around the folder id must be trimmed for the run to find any mail. The answer
  // counts labels from both sources: 3 by rule plus 20 by model.
  EXPECT_EQ(s->resolve("ai_classify_now", {{"folderId", " c:INBOX "}}),
            (Value{{"ok", true}, {"data", 23}}));

  // Newest first: 23..14, then 13..4; the three rule hits never reach the model.
  auto id = [](int uid) { return "c:c:INBOX:" + std::to_string(uid); };
  // Rebuilds a prompt line from the stored columns, so the test does not depend on how the sync
  // derives a preview. Only UID 7 differs, because its stored 300 characters must appear as 200.
  auto line = [&](int uid) {
    const std::string where = " FROM messages WHERE id='" + id(uid) + "'";
    const std::string preview = uid == 7 ? repeat("码", 200) : sql("SELECT preview" + where);
    return "- id=" + id(uid) + " | from=" + sql("SELECT from_addr" + where) +
           " | subject=" + sql("SELECT subject" + where) + " | preview=" + preview +
           " | attachment=no";
  };
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (int chunk = 0; chunk < 2; ++chunk) {
    std::string lines;
    std::vector<std::string> ids;
    // Chunk 0 runs from 23 down to 14 and chunk 1 from 13 down to 4; UIDs 3 to 1 belong to
    // neither.
    for (int uid = 23 - chunk * 10; uid > 13 - chunk * 10; --uid) {
      lines += (lines.empty() ? "" : "\n") + line(uid);
      ids.push_back(id(uid));
    }
    const std::string prompt = kiv::testing::model_prompt_of(Value::parse(requests[chunk].body));
    EXPECT_EQ(prompt,
              kiv::testing::model_frame("你是邮件分类器，只输出 JSON。",
                                        "<content>\n" + kTaskHead + "\n" + lines + "\n</content>"));
    // The fake formed its verdicts with this same parser, so this check shows that it answered for
    // the right ids in the right order.
    EXPECT_EQ(kiv::testing::classify_prompt_ids(prompt), ids);
  }
  EXPECT_EQ(requests[0].values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kClassifyKey});

  for (int uid = 1; uid <= 23; ++uid) {
    // The source is part of the expected value: UIDs 1 to 3 must say rule, and the two model
    // ranges split at 14, where the first request ended.
    const std::string want = uid <= 2    ? "notification/rule"
                             : uid == 3  ? "important/rule"
                             : uid >= 14 ? "newsletter/llm"
                                         : "important/llm";
    EXPECT_EQ(
        sql("SELECT label || '/' || source FROM message_labels WHERE message_pk='" + id(uid) + "'"),
        want)
        << uid;
  }
  EXPECT_EQ(sql("SELECT hits FROM label_rules WHERE id='r-invoice'"), "6");

  // One claim fact per message, completed, under the reference Python computes.
  Value facts = s->resolve("ai_execution_facts", {{"accountId", "c"}});
  ASSERT_EQ(facts["ok"], true) << facts.dump();
  std::vector<std::string> claim_refs;
  int model_facts = 0;
  // The facts mix two kinds: one model fact for each request, 2 in all, and one background fact
  // for each message, 23 in all.
  for (const Value& f : facts["data"]) {
    if (f["kind"] == "model") {
      ++model_facts;
      EXPECT_EQ(f["operation"], "classify_batch");
      continue;
    }
    EXPECT_EQ(f["kind"], "background") << f.dump();
    EXPECT_EQ(f["operation"], "classify_mail");
    EXPECT_EQ(f["state"], "completed");
    EXPECT_EQ(f["resource"], "mailbox:c");
    EXPECT_EQ(f["request_ref"].get<std::string>(),
              "classify-" + f["request_hash"].get<std::string>());
    // Kept in the order the facts arrive, because the comparison with the Python output checks the
    // claim order as well as the hashes.
    claim_refs.push_back(f["request_ref"].get<std::string>());
  }
  EXPECT_EQ(model_facts, 2);
  ASSERT_EQ(claim_refs.size(), 23u);
  auto dir = kiv::testing::TempDir::create("kiv-classify-hash");
  ASSERT_TRUE(dir) << dir.error();
  std::string ids_text;
  // Written from UID 23 down to 1, rule hits included, since those messages are claimed too.
  for (int uid = 23; uid >= 1; --uid) ids_text += id(uid) + "\n";
  ASSERT_TRUE(kiv::testing::write_file(*dir / "ids.txt", ids_text));
  ASSERT_TRUE(kiv::testing::write_file(*dir / "hash.py", kHashScript));
  auto hashed = kiv::testing::run_checked(
      {"/usr/bin/python3", (*dir / "hash.py").string(), (*dir / "ids.txt").string()},
      {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"});
  ASSERT_TRUE(hashed) << hashed.error();
  std::string joined;
  for (const auto& ref : claim_refs) joined += ref + "\n";
  EXPECT_EQ(joined, *hashed) << "claimed newest first, one reference each";

  // The buckets list what was written.
  Value expected = Value::array();
  // JSON arrays compare element by element, so the order of the UIDs given here is part of the
  // expectation.
  auto ids_json = [&](std::vector<int> uids) {
    Value a = Value::array();
    for (int uid : uids) a.push_back(id(uid));
    return a;
  };
  // UIDs 13 to 4 come from the second model request and 3 from the stored rule; the bucket orders
  // them by age and does not separate the sources.
  expected.push_back(Value{{"class", "important"},
                           {"messageIds", ids_json({13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3})},
                           {"hasUnclassified", false}});
  expected.push_back(Value{
      {"class", "notification"}, {"messageIds", ids_json({2, 1})}, {"hasUnclassified", false}});
  expected.push_back(Value{{"class", "newsletter"},
                           {"messageIds", ids_json({23, 22, 21, 20, 19, 18, 17, 16, 15, 14})},
                           {"hasUnclassified", false}});
  expected.push_back(
      Value{{"class", "promotion"}, {"messageIds", Value::array()}, {"hasUnclassified", false}});
  EXPECT_EQ(s->resolve("ai_inbox_buckets", {{"folderId", "c:INBOX"}, {"limit", 50}}),
            (Value{{"ok", true}, {"data", expected}}));

  // Nothing is left: no claim, no request.
  EXPECT_EQ(s->resolve("ai_classify_now", {{"folderId", "c:INBOX"}}),
            (Value{{"ok", true}, {"data", 0}}));
  // Still the two requests of the first run, so the second run sent nothing.
  EXPECT_EQ(provider.requests().size(), 2u);
  EXPECT_EQ(account_service.connections(), 0);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
