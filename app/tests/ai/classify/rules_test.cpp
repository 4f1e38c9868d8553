// The label rule commands on a real store file: the rule list and its
// order, deleting, the user's correction as the message's only label
// (written with its log row or not at all), the suggestions of the log and
// storing an accepted one.
#include "app/ai/classify/rules.h"

#include <gtest/gtest.h>

#include "app/tests/commands/store_state.h"
#include "base/digest.h"

namespace kiv::app {
namespace rules_commands_test {

using json::Value;
using store::MessageClass;

// Fixture for the rule commands. Each test starts from the same five messages and three labels,
// then calls the commands directly on state_ and reads the tables back with text().
class RuleCommands : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    // The rows are chosen for their edges: m1 has a padded sender and two labels, m2 shares that
    // sender once trimmed, m3 has one label to preserve, and m5 has a sender made of blanks.
    exec(R"(
      INSERT INTO folders (id, account_id, name, path, special_use) VALUES
        ('a:INBOX', 'a', 'INBOX', 'INBOX', 'inbox');
      INSERT INTO messages (id, account_id, folder_id, uid, from_addr) VALUES
        ('m1', 'a', 'a:INBOX', 1, ' shop@x.test '), ('m2', 'a', 'a:INBOX', 2, 'shop@x.test'),
        ('m3', 'a', 'a:INBOX', 3, 'n@x.test'), ('m4', 'a', 'a:INBOX', 4, 'n@x.test'),
        ('m5', 'a', 'a:INBOX', 5, '  ');
      INSERT INTO message_labels (message_pk, label, source, at) VALUES
        ('m1', 'promotion', 'llm', 1), ('m1', 'newsletter', 'rule', 1),
        ('m3', 'promotion', 'llm', 1);
    )");
  }

  // The text column of every row, joined by ";".
  std::string text(const std::string& sql) {
    // The guard lives as long as this helper, so the store lock is free again before the test
    // calls its next command.
    auto guard = state_->store.lock();
    auto st = store::prepare(**guard, sql);
    EXPECT_TRUE(st);
    std::string out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (!out.empty()) out += ";";
      // Column 0 is the one that is read, which is why the queries glue several columns together
      // with || and turn numbers into text with || ''. Rows "a" and "b" give "a;b"; no row gives
      // "".
      out += st->text(0);
    }
    return out;
  }

  Value ids(const Envelope& e) {
    Value out = Value::array();
    for (const Value& rule : e.data()) out.push_back(rule.at("id"));
    return out;
  }

  // An absent sender and a blank one are different inputs: nullopt lets the command look up the
  // stored sender, while a blank string is refused.
  Envelope correct(std::string id, std::optional<std::string> from, MessageClass label) {
    return commands::ai_classify_correct(*state_, std::move(id), std::move(from), label);
  }
};

// The answer these commands share once state_->store.poison() has been called. Poisoning comes
// last in each test because later commands would get this error too.
const AppError kBusy("INTERNAL", "内部存储忙，请重试");

TEST_F(RuleCommands, BuiltInRulesFirstThenStoredBuiltInsThenOldestFirst) {
  Envelope empty = commands::ai_list_rules(*state_);
  ASSERT_TRUE(empty.ok());
  // label_rules is still empty here, so these 25 rules do not come from the table. Later checks
  // use index 25 for the first stored rule.
  ASSERT_EQ(empty.data().size(), 25u);
  EXPECT_EQ(
      empty.data().front(),
      Value::parse(R"({"id":"seed-github","accountId":"","kind":"fromDomain",)"
                   R"("value":"@github.com","class":"notification","builtin":true,"hits":0})"));
  EXPECT_EQ(empty.data().back().at("id"), "seed-juejin");

  // The insertion order differs from the expected one. b1 leads as a stored built-in although its
  // time, 20, is the latest; then come u0 at 5 and u1 at 10. The rows with kind "fromAddr" and
  // label "spam" are left out: the table spells the kind from_addr, and spam is not accepted as a
  // class.
  exec(R"(
    INSERT INTO label_rules (id, account_id, match_kind, match_value, label, builtin, hits,
                             created_at) VALUES
      ('u1', '', 'from_addr', 'a@x.test', 'promotion', 0, 3, 10),
      ('b1', 'a', 'from_domain', '@bank.test', 'important', 1, 0, 20),
      ('u0', '', 'subject_regex', '^Sale', 'newsletter', 0, 0, 5),
      ('bad-kind', '', 'fromAddr', 'b@x.test', 'promotion', 0, 0, 1),
      ('bad-class', '', 'from_addr', 'c@x.test', 'spam', 0, 0, 2);
  )");
  Envelope listed = commands::ai_list_rules(*state_);
  ASSERT_TRUE(listed.ok());
  Value want = ids(empty);
  for (const char* id : {"b1", "u0", "u1"}) want.push_back(id);
  EXPECT_EQ(ids(listed), want);
  // The stored kind from_addr leaves the command as "fromAddr", and the label column appears as
  // "class".
  EXPECT_EQ(listed.data().back(),
            Value::parse(R"({"id":"u1","accountId":"","kind":"fromAddr","value":"a@x.test",)"
                         R"("class":"promotion","builtin":false,"hits":3})"));
  EXPECT_EQ(listed.data()[25].at("accountId"), "a");

  // A failed read of the stored rules leaves the built-in ones.
  exec("DROP TABLE label_rules");
  EXPECT_EQ(ids(commands::ai_list_rules(*state_)), ids(empty));
  // A poisoned store is answered with an error, unlike the dropped table above, which still gave
  // the built-in list.
  state_->store.poison();
  EXPECT_EQ(commands::ai_list_rules(*state_).error(), kBusy);
}

TEST_F(RuleCommands, DeleteAnswersWhetherAUserRuleWent) {
  exec(R"(
    INSERT INTO label_rules (id, match_kind, match_value, label, builtin) VALUES
      ('u1', 'from_addr', 'a@x.test', 'promotion', 0), ('b1', 'from_addr', 'b@x.test', 'promotion', 1);
  )");
  const AppError blank("INVALID_ARGUMENT", "rule_id 不能为空");
  // The ideographic space U+3000 counts as blank along with ASCII whitespace, so nothing is left
  // of this id after trimming.
  EXPECT_EQ(commands::ai_delete_rule(*state_, " \n\u3000").error(), blank);
  // The id is trimmed before the lookup, so " u1\n" removes u1. Asking again answers false and not
  // an error, because a rule that is already gone is a normal result.
  EXPECT_EQ(commands::ai_delete_rule(*state_, " u1\n").data(), true);
  EXPECT_EQ(commands::ai_delete_rule(*state_, "u1").data(), false);
  // b1 is a real row but has builtin set, so it stays. seed-github on the next line has no row at
  // all. Both answer false.
  EXPECT_EQ(commands::ai_delete_rule(*state_, "b1").data(), false);
  EXPECT_EQ(commands::ai_delete_rule(*state_, "seed-github").data(), false);
  EXPECT_EQ(commands::ai_list_rules(*state_).data().front().at("id"), "seed-github");
  EXPECT_EQ(text("SELECT id FROM label_rules"), "b1");

  // The trigger makes SQLite abort the delete of a matching row, which turns a plain removal into
  // a store failure. Its text "kept" must come through in the error message behind the common
  // prefix.
  exec(
      "CREATE TRIGGER keep BEFORE DELETE ON label_rules BEGIN SELECT RAISE(ABORT, 'kept'); END;"
      "INSERT INTO label_rules (id, match_kind, match_value, label) VALUES "
      "('u2', 'from_addr', 'c@x.test', 'promotion')");
  Envelope failed = commands::ai_delete_rule(*state_, "u2");
  EXPECT_EQ(failed.error().code, "STORAGE");
  EXPECT_TRUE(failed.error().message.starts_with("storage error: ")) << failed.error().message;
  EXPECT_NE(failed.error().message.find("kept"), std::string::npos) << failed.error().message;
  state_->store.poison();
  EXPECT_EQ(commands::ai_delete_rule(*state_, "u2").error(), kBusy);
}

TEST_F(RuleCommands, CorrectionIsTheMessagesOnlyLabelAndEarnsASuggestion) {
  // No sender given: the stored one, trimmed.
  Envelope first = correct(" m1 ", std::nullopt, MessageClass::important);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  // One correction is not enough to propose a rule, so suggestion is null. The id was sent as " m1
  // " and is answered trimmed.
  EXPECT_EQ(first.data(),
            Value::parse(R"({"outcome":{"messageId":"m1","class":"important","source":"user",)"
                         R"("ruleId":"","reason":""},"suggestion":null})"));
  // m1 started with an llm label and a rule label. Reading a single row back shows that both were
  // replaced, not merely joined by the new one.
  EXPECT_EQ(text("SELECT label || ':' || source FROM message_labels WHERE message_pk='m1'"),
            "important:user");
  // In SQL, || with a NULL gives NULL, so this text also shows that old_label is stored as an
  // empty string, even though m1 had labels before.
  EXPECT_EQ(text("SELECT from_addr || '|' || old_label || '|' || new_label FROM label_corrections"),
            "shop@x.test||important");

  Envelope second = correct("m2", " shop@x.test\t", MessageClass::important);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.data().at("suggestion"),
            Value::parse(R"({"kind":"fromAddr","value":"shop@x.test","class":"important",)"
                         R"("count":2,"sampleMessageIds":["m1","m2"]})"));

  // The same message to the same label again: one log row, a later time.
  exec("UPDATE label_corrections SET at=0 WHERE message_pk='m2'");
  ASSERT_TRUE(correct("m2", "shop@x.test", MessageClass::important).ok());
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM label_corrections WHERE message_pk='m2'"), "1");
  // The time was set to 0 beforehand, so a value other than "0" proves that the existing log row
  // was updated and not simply left in place.
  EXPECT_NE(text("SELECT at || '' FROM label_corrections WHERE message_pk='m2'"), "0");

  // Another label replaces the message's label; both corrections stay logged.
  ASSERT_TRUE(correct("m2", std::nullopt, MessageClass::promotion).ok());
  EXPECT_EQ(text("SELECT label FROM message_labels WHERE message_pk='m2'"), "promotion");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM label_corrections WHERE message_pk='m2'"), "2");
}

TEST_F(RuleCommands, RefusedCorrectionsWriteNothing) {
  // A snapshot in a fixed order. The check near the end compares the whole table with it, so a
  // change to the labels of any message would show.
  const std::string labels = text("SELECT message_pk || label FROM message_labels ORDER BY 1");
  EXPECT_EQ(correct(" \n", "a@x.test", MessageClass::important).error(),
            AppError("INVALID_ARGUMENT", "message_id 不能为空"));
  // m1 has a usable stored sender, yet the blank one given here is refused: the fallback applies
  // to an absent sender, not to a blank one.
  EXPECT_EQ(correct("m1", "\u3000 ", MessageClass::important).error(),
            AppError("INVALID_ARGUMENT", "发件人不能为空"));
  // A stored sender that is blank is no sender either.
  EXPECT_EQ(correct("m5", std::nullopt, MessageClass::important).error(),
            AppError("INVALID_ARGUMENT", "发件人不能为空"));
  // An unknown message fails the label write on the table's foreign key.
  for (std::optional<std::string> from :
       {std::optional<std::string>("a@x.test"), std::optional<std::string>()}) {
    // Both forms must end as a storage error. Without a sender, the unknown message must not be
    // reported as a blank sender.
    Envelope unknown = correct("nope", from, MessageClass::important);
    EXPECT_EQ(unknown.error().code, "STORAGE");
    EXPECT_TRUE(unknown.error().message.starts_with("storage error: "));
  }
  // A log row the store refuses takes the label change back with it.
  exec(
      "CREATE TRIGGER no_log BEFORE INSERT ON label_corrections BEGIN "
      "SELECT RAISE(ABORT, 'no log'); END;");
  // m3 has the label "promotion" from the fixture. The new label would be written along with the
  // log row, so when the trigger refuses that row, "promotion" must be back.
  Envelope unlogged = correct("m3", std::nullopt, MessageClass::important);
  EXPECT_EQ(unlogged.error().code, "STORAGE");
  EXPECT_NE(unlogged.error().message.find("no log"), std::string::npos);
  EXPECT_EQ(text("SELECT message_pk || label FROM message_labels ORDER BY 1"), labels);
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM label_corrections"), "0");

  state_->store.poison();
  EXPECT_EQ(correct("m3", std::nullopt, MessageClass::important).error(), kBusy);
}

TEST_F(RuleCommands, SuggestionsReadEachClassNewestFirst) {
  exec(R"(
    INSERT INTO label_corrections (message_pk, from_addr, new_label, at) VALUES
      ('m3', 'n@x.test', 'promotion', 20), ('m4', 'n@x.test', 'newsletter', 10),
      ('m1', 'N@x.test', 'newsletter', 30), ('m2', 'shop@x.test', 'promotion', 5);
  )");
  Envelope got =
      commands::ai_rule_suggestions(*state_, {"n@x.test", "shop@x.test", "n@x.test", "N@x.test"});
  ASSERT_TRUE(got.ok());
  // A tie of one promotion and one newsletter: newsletter comes first in the
  // class order; the exact sender text is read, so "N@x.test" stands alone.
  const Value n = Value::parse(R"({"kind":"fromAddr","value":"n@x.test","class":"newsletter",)"
                               R"("count":2,"sampleMessageIds":["m4","m3"]})");
  // The sender was asked for twice and is answered twice: repeated input is not merged, and
  // senders without a suggestion leave no gap.
  EXPECT_EQ(got.data(), Value::array({n, n}));
  EXPECT_EQ(commands::ai_rule_suggestions(*state_, {}).data(), Value::array());
  state_->store.poison();
  EXPECT_EQ(commands::ai_rule_suggestions(*state_, {"n@x.test"}).error(), kBusy);
}

TEST_F(RuleCommands, AppliedSuggestionIsStoredOnceAndKeepsItsHits) {
  ai::RuleSuggestion s{store::MatchKind::fromAddr, "shop@x.test", MessageClass::promotion, 2, {}};
  // The id is a hash of the value alone, so applying the same suggestion again finds the same row.
  // The kind plays no part in it, which matters for the clash below.
  const std::string id = "r-" + digest::fnv1a64_hex("shop@x.test");
  const Value rule = Value::parse(R"({"id":")" + id +
                                  R"(","accountId":"","kind":"fromAddr","value":"shop@x.test",)"
                                  R"("class":"promotion","builtin":false,"hits":0})");
  Envelope applied = commands::ai_apply_rule_suggestion(*state_, s);
  ASSERT_TRUE(applied.ok()) << applied.error().debug();
  EXPECT_EQ(applied.data(), rule);
  // The creation time cannot be known in advance, so the query reduces it to created_at > 0, which
  // SQLite gives as 1.
  EXPECT_EQ(text("SELECT id || '|' || account_id || '|' || match_kind || '|' || label || '|' || "
                 "builtin || '|' || hits || '|' || (created_at > 0) FROM label_rules"),
            id + "||from_addr|promotion|0|0|1");

  // Marker values show whether the second call overwrites the row. It does not: the table keeps 5
  // and 7, while the answer still describes a fresh rule with 0 hits.
  exec("UPDATE label_rules SET hits=5, created_at=7");
  EXPECT_EQ(commands::ai_apply_rule_suggestion(*state_, s).data(), rule);
  EXPECT_EQ(text("SELECT hits || '|' || created_at FROM label_rules"), "5|7");
  EXPECT_EQ(commands::ai_list_rules(*state_).data()[25].at("hits"), 5);

  // The id the value gives is taken by the rule of another kind.
  ai::RuleSuggestion other = s;
  other.kind = store::MatchKind::subjectRegex;
  EXPECT_EQ(commands::ai_apply_rule_suggestion(*state_, other).error().code, "STORAGE");
  // One correction is below the minimum of two, so a caller cannot store a rule by sending a
  // suggestion the log would not have made.
  s.count = 1;
  EXPECT_EQ(commands::ai_apply_rule_suggestion(*state_, s).error(),
            AppError("INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"));
  // The count is valid again, so the refusal that follows comes from the poisoned store.
  s.count = 2;
  state_->store.poison();
  EXPECT_EQ(commands::ai_apply_rule_suggestion(*state_, s).error(), kBusy);
}

}  // namespace rules_commands_test
}  // namespace kiv::app
