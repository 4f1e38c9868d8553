// The label rule commands through kiv-invoke on a real store file: the
// argument checks of the dispatcher, the rule list and deleting, a
// correction without a sender, the suggestions of the log and storing an
// accepted one twice, which keeps the hits the rule gathered.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json_value.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"

namespace rules_invoke {

using kiv::json::Value;

// Runs the label rule commands against a small seeded store and checks both the answers and the
// rows they leave behind. The fixture writes messages and three rules straight into the store
// file; a test then starts a session, sends commands through it and compares whole JSON answers
// with ok() or failure(), while arguments of the wrong shape must come back as a reject instead.
// Messages 1 and 2 share one sender and messages 3 and 4 another, so two corrections are enough to
// make a pair.
Value ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }
// An error in this form comes from a command that ran and refused its input. Answers are compared
// as whole objects, so a member added to the error would fail the tests too.
Value failure(std::string code, std::string message) {
  return Value{{"ok", false},
               {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
}

// The tests count on exactly these three stored rules: one more would shift the list positions 25
// to 28 and the sizes 28 and 27.
class RuleCommandsInvoke : public kiv::testing::InvokeFixture {
 protected:
  void SetUp() override {
    InvokeFixture::SetUp();
    write_store(R"(
      INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host,
                            smtp_port, smtp_tls, auth_method) VALUES
        ('a', 'A', 'a@x.test', 'h', 993, 'ssl', 'h', 465, 'ssl', 'password');
      INSERT INTO folders (id, account_id, name, path, special_use) VALUES
        ('a:INBOX', 'a', 'INBOX', 'INBOX', 'inbox');
      INSERT INTO messages (id, account_id, folder_id, uid, from_addr, subject) VALUES
        ('a:INBOX:1', 'a', 'a:INBOX', 1, 'deals@shop.test', 'Sale'),
        ('a:INBOX:2', 'a', 'a:INBOX', 2, 'deals@shop.test', 'Sale again'),
        ('a:INBOX:3', 'a', 'a:INBOX', 3, 'weekly@news.test', 'Issue 1'),
        ('a:INBOX:4', 'a', 'a:INBOX', 4, 'weekly@news.test', 'Issue 2');
      INSERT INTO message_labels (message_pk, label, source) VALUES
        ('a:INBOX:1', 'important', 'llm'), ('a:INBOX:1', 'newsletter', 'rule');
      INSERT INTO label_rules (id, match_kind, match_value, label, builtin, created_at) VALUES
        ('later', 'from_addr', 'b@x.test', 'promotion', 0, 20),
        ('stored-builtin', 'from_domain', '@bank.test', 'important', 1, 30),
        ('earlier', 'subject_regex', '^Sale', 'promotion', 0, 10);
    )");
  }

  // at() throws when a member is missing, so an error answer fails the test instead of passing for
  // an empty list.
  static std::vector<std::string> ids(const Value& listed) {
    std::vector<std::string> out;
    for (const Value& rule : listed.at("data")) out.push_back(rule.at("id").get<std::string>());
    return out;
  }
};

TEST_F(RuleCommandsInvoke, ListAndDelete) {
  auto s = start();
  Value listed = s->resolve("ai_list_rules", Value::object());
  // 25 seeded rules and the 3 stored ones. This has to be an assertion that stops the test,
  // because the fixed positions below would otherwise reach past the end.
  ASSERT_EQ(listed.at("data").size(), 28u) << listed.dump();
  std::vector<std::string> got = ids(listed);
  EXPECT_EQ(got.front(), "seed-github");
  EXPECT_EQ(got[24], "seed-juejin");
  // Among the stored rules the built-in one comes first although its created_at of 30 is the
  // highest; the other two follow by age, 10 before 20.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 25, got.end()),
            (std::vector<std::string>{"stored-builtin", "earlier", "later"}));
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(listed["data"][i]["builtin"], true) << got[i];
  EXPECT_EQ(listed["data"][27], Value::parse(R"({"id":"later","accountId":"","kind":"fromAddr",)"
                                             R"("value":"b@x.test","class":"promotion",)"
                                             R"("builtin":false,"hits":0})"));

  // The id is trimmed before the lookup. Deleting it again answers false rather than an error, and
  // so do a seeded rule and the stored row with builtin=1, which both stay.
  EXPECT_EQ(s->resolve("ai_delete_rule", {{"ruleId", " later\n"}}), ok(true));
  EXPECT_EQ(s->resolve("ai_delete_rule", {{"ruleId", "later"}}), ok(false));
  EXPECT_EQ(s->resolve("ai_delete_rule", {{"ruleId", "seed-github"}}), ok(false));
  EXPECT_EQ(s->resolve("ai_delete_rule", {{"ruleId", "stored-builtin"}}), ok(false));
  EXPECT_EQ(s->resolve("ai_delete_rule", {{"ruleId", " "}}),
            failure("INVALID_ARGUMENT", "rule_id 不能为空"));
  // A missing id and a number are turned away as a reject, while the blank string above reached
  // the command and got its own error.
  for (const Value& bad : {Value::object(), Value{{"ruleId", 7}}})
    EXPECT_TRUE(s->call("ai_delete_rule", bad).contains("reject")) << bad.dump();
  // 28 less the one rule that was really deleted.
  EXPECT_EQ(ids(s->resolve("ai_list_rules", Value::object())).size(), 27u);
  EXPECT_EQ(s->finish(), 0);
  EXPECT_EQ(sql("SELECT id FROM label_rules ORDER BY id"), "earlier|stored-builtin");
}

TEST_F(RuleCommandsInvoke, CorrectionsWithoutASenderEarnTheSuggestionThatIsKept) {
  auto s = start();
  // The web UI sends no sender: the stored one is used.
  EXPECT_EQ(s->resolve("ai_classify_correct", {{"messageId", "a:INBOX:1"}, {"class", "promotion"}}),
            ok(Value::parse(R"({"outcome":{"messageId":"a:INBOX:1","class":"promotion",)"
                            R"("source":"user","ruleId":"","reason":""},"suggestion":null})")));
  // The correction replaces both labels the message had, the one from the llm and the one from a
  // rule, with a single user label.
  EXPECT_EQ(sql("SELECT label || ':' || source FROM message_labels"), "promotion:user");
  const Value suggestion =
      Value::parse(R"({"kind":"fromAddr","value":"deals@shop.test","class":"promotion",)"
                   R"("count":2,"sampleMessageIds":["a:INBOX:1","a:INBOX:2"]})");
  Value earned = Value::parse(R"({"outcome":{"messageId":"a:INBOX:2","class":"promotion",)"
                              R"("source":"user","ruleId":"","reason":""}})");
  // The second correction of the same sender to the same class brings the count to 2, and that is
  // when a suggestion appears; the first one answered null.
  earned["suggestion"] = suggestion;
  EXPECT_EQ(
      s->resolve("ai_classify_correct",
                 {{"messageId", " a:INBOX:2 "}, {"fromAddr", nullptr}, {"class", "promotion"}}),
      ok(earned));
  // Both rows carry the sender of the stored message, although one request left fromAddr out and
  // the other sent null.
  EXPECT_EQ(sql("SELECT message_pk || '/' || from_addr || '/' || new_label FROM label_corrections "
                "ORDER BY message_pk"),
            "a:INBOX:1/deals@shop.test/promotion|a:INBOX:2/deals@shop.test/promotion");
  // The class is matched with its case, and neither the class nor the message id may be missing,
  // even when a sender is given.
  for (const Value& bad :
       {Value{{"messageId", "a:INBOX:3"}, {"class", "Promotion"}},
        Value{{"messageId", "a:INBOX:3"}}, Value{{"class", "promotion"}, {"fromAddr", "x@y.test"}}})
    EXPECT_TRUE(s->call("ai_classify_correct", bad).contains("reject")) << bad.dump();

  // Accepting it twice: the same rule both times; the stored row keeps the
  // hits it gathered in between.
  const std::string id = "r-" + kiv::digest::fnv1a64_hex("deals@shop.test");
  // The rule id is derived from the match value alone, so accepting the same suggestion again
  // leads to the same row.
  const Value rule = Value::parse(R"({"id":")" + id +
                                  R"(","accountId":"","kind":"fromAddr","value":"deals@shop.test",)"
                                  R"("class":"promotion","builtin":false,"hits":0})");
  EXPECT_EQ(s->resolve("ai_apply_rule_suggestion", {{"suggestion", suggestion}}), ok(rule));
  // Written behind the running session's back. The second accept still answers hits 0, as the rule
  // was made, while the row keeps its 4.
  write_store("UPDATE label_rules SET hits=4 WHERE id='" + id + "'");
  EXPECT_EQ(s->resolve("ai_apply_rule_suggestion", {{"suggestion", suggestion}}), ok(rule));
  EXPECT_EQ(sql("SELECT hits || '/' || match_kind || '/' || label FROM label_rules WHERE id='" +
                id + "'"),
            "4/from_addr/promotion");
  Value listed = s->resolve("ai_list_rules", Value::object());
  // 25 seeded and 3 stored rules fill positions 0 to 27, so the accepted rule is the last, at 28.
  EXPECT_EQ(listed["data"][28]["hits"], 4) << listed.dump();

  // The command checks the count again by itself: a suggestion with one correction is refused even
  // though a client sent it.
  Value thin = suggestion;
  thin["count"] = 1;
  EXPECT_EQ(s->resolve("ai_apply_rule_suggestion", {{"suggestion", thin}}),
            failure("INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"));
  Value blank = suggestion;
  blank["value"] = " \t";
  EXPECT_EQ(s->resolve("ai_apply_rule_suggestion", {{"suggestion", blank}}),
            failure("INVALID_ARGUMENT", "规则匹配值不能为空"));
  // A missing member, a kind in the wrong case and a plain string fail while the arguments are
  // read, hence a reject and not an INVALID_ARGUMENT answer.
  Value partial = suggestion;
  partial.erase("sampleMessageIds");
  Value other_case = suggestion;
  other_case["kind"] = "fromaddr";
  for (const Value& bad : {partial, other_case, Value("deals@shop.test")})
    EXPECT_TRUE(s->call("ai_apply_rule_suggestion", {{"suggestion", bad}}).contains("reject"))
        << bad.dump();
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(RuleCommandsInvoke, SuggestionsOfTheLogTieGoesToTheEarlierClass) {
  auto s = start();
  ASSERT_EQ(
      s->resolve("ai_classify_correct", {{"messageId", "a:INBOX:3"}, {"class", "promotion"}})["ok"],
      true);
  Value second =
      s->resolve("ai_classify_correct", {{"messageId", "a:INBOX:4"}, {"class", "newsletter"}});
  // Different labels: the correction itself suggests nothing.
  EXPECT_TRUE(second["data"]["suggestion"].is_null()) << second.dump();
  // Both corrections of the sender count, so the count is 2 although either class has one. The tie
  // goes to newsletter even though promotion was corrected first, and the sample ids list message
  // 4 before 3.
  const Value tie = Value::parse(R"({"kind":"fromAddr","value":"weekly@news.test",)"
                                 R"("class":"newsletter","count":2,)"
                                 R"("sampleMessageIds":["a:INBOX:4","a:INBOX:3"]})");
  EXPECT_EQ(
      s->resolve("ai_rule_suggestions",
                 {{"fromAddrs", {"weekly@news.test", "deals@shop.test", "weekly@news.test"}}}),
      ok(Value::array({tie, tie})));
  EXPECT_EQ(s->resolve("ai_rule_suggestions", {{"fromAddrs", Value::array()}}), ok(Value::array()));
  // A single address outside an array is not accepted as a list of one.
  EXPECT_TRUE(
      s->call("ai_rule_suggestions", {{"fromAddrs", "weekly@news.test"}}).contains("reject"));
  EXPECT_EQ(s->finish(), 0);
  // Asking for suggestions changed no labels: both messages still carry what their own correction
  // set.
  EXPECT_EQ(sql("SELECT message_pk || ':' || label FROM message_labels WHERE message_pk IN "
                "('a:INBOX:3', 'a:INBOX:4') ORDER BY 1"),
            "a:INBOX:3:promotion|a:INBOX:4:newsletter");
}

}  // namespace rules_invoke
