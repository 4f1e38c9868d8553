// The sender key, the rule a sender's corrections suggest, the rule an
// accepted suggestion becomes, and the JSON forms the web UI reads and
// sends back.
#include "mail-ai/classify/rules.h"

#include <gtest/gtest.h>

namespace kiv::ai {
namespace rule_suggestions_test {

using store::MatchKind;
using store::MessageClass;
using Ids = std::vector<std::string>;

TEST(SenderKeyTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Bot@Example.TEST\t", "bot@example.test"},
      {"Bot <  BOT@example.TEST >", "bot@example.test"},
      // The last pair: a display name may quote an address of its own.
      {"\"Shop <deals@else.test>\" <Bot@Example.test>", "bot@example.test"},
      {"a <b@x.test> c <d", "a <b@x.test> c <d"},
      {"a > b <c>", "c"},
      {"x> <y", "x> <y"},
      {"<>", ""},
      {"\u3000\u00a0<\u2003Ärger@Example.TEST\u205f>\u3000", "ärger@example.test"},
      {"", ""},
  };
  for (const auto& [sender, key] : cases)
    EXPECT_EQ(normalize_sender_address(sender), key) << sender;
  // The bare form extracts and trims in the same way but keeps the letter case, so it suits
  // display and not comparison.
  EXPECT_EQ(bare_sender_address(" Ann <Ann@X.test> "), "Ann@X.test");
}

// The arguments are message id, raw sender and chosen class. The sender is passed on as written,
// so a case can test how it is normalized.
LabelCorrection corr(std::string id, std::string from, MessageClass label) {
  return {std::move(id), std::move(from), label};
}

struct SuggestCase {
  const char* name;
  std::string sender;
  std::vector<LabelCorrection> corrections;
  std::optional<RuleSuggestion> want;
};

// Builds sender-address suggestions only; a test that needs another match kind fills in
// RuleSuggestion itself.
RuleSuggestion suggestion(std::string value, MessageClass label, std::uint32_t count, Ids samples) {
  return {MatchKind::fromAddr, std::move(value), label, count, std::move(samples)};
}

TEST(SuggestSenderRuleTest, Table) {
  const auto P = MessageClass::promotion;
  const auto N = MessageClass::newsletter;
  const auto I = MessageClass::important;
  // A suggestion needs two different messages. The count is of distinct messages, while every
  // correction votes for its class: N for m1 and P twice for m2 gives P two votes to one, with a
  // count of 2. In the last row five corrections cover four messages, so the count is 4 and the
  // samples stop at three. The blank-key row has two messages whose senders equal the key, and it
  // is refused only because the key is empty.
  const SuggestCase cases[] = {
      {"one message, however often",
       "a@x.test",
       {corr("m1", "a@x.test", P), corr("m1", "a@x.test", N)},
       std::nullopt},
      {"two messages",
       "a@x.test",
       {corr("m1", "a@x.test", P), corr("m2", "a@x.test", P)},
       suggestion("a@x.test", P, 2, {"m1", "m2"})},
      {"one key for case, blanks and a display name",
       " A <A@X.test> ",
       {corr("m1", "a@x.test", P), corr("m2", "Shop <A@x.TEST>", P)},
       suggestion("a@x.test", P, 2, {"m1", "m2"})},
      {"other senders do not count",
       "a@x.test",
       {corr("m1", "a@x.test", P), corr("m2", "b@x.test", P)},
       std::nullopt},
      {"a blank key suggests nothing",
       " <> ",
       {corr("m1", "<>", P), corr("m2", "", P)},
       std::nullopt},
      {"tie: the first class seen",
       "a@x.test",
       {corr("m1", "a@x.test", N), corr("m2", "a@x.test", P)},
       suggestion("a@x.test", N, 2, {"m1", "m2"})},
      {"every matching correction votes, a repeated message too",
       "a@x.test",
       {corr("m1", "a@x.test", N), corr("m2", "a@x.test", P), corr("m2", "a@x.test", P)},
       suggestion("a@x.test", P, 2, {"m1", "m2"})},
      {"three samples in first-seen order",
       "a@x.test",
       {corr("m4", "a@x.test", I), corr("m3", "a@x.test", I), corr("m4", "a@x.test", I),
        corr("m2", "a@x.test", I), corr("m1", "a@x.test", I)},
       suggestion("a@x.test", I, 4, {"m4", "m3", "m2"})},
  };
  for (const SuggestCase& c : cases)
    EXPECT_EQ(suggest_sender_rule(c.sender, c.corrections), c.want) << c.name;
}

TEST(SuggestRuleForCorrectionTest, RecentCorrectionsThenThisOne) {
  const auto P = MessageClass::promotion;
  // A correction by hand has the source "user" and carries neither a rule id nor a reason. The
  // outcome is the same whether or not a suggestion comes with it.
  const LabelOutcome outcome{"m9", P, LabelSource::user, "", ""};

  // With an empty log this correction is the only message, one short of the two a suggestion
  // needs.
  auto first = suggest_rule_for_correction("m9", "a@x.test", P, {});
  EXPECT_EQ(first.outcome, outcome);
  EXPECT_EQ(first.suggestion, std::nullopt);

  // The same message read back from the log counts once.
  auto again = suggest_rule_for_correction("m9", "a@x.test", P, {corr("m9", "a@x.test", P)});
  EXPECT_EQ(again.suggestion, std::nullopt);

  auto second = suggest_rule_for_correction("m9", "a@x.test", P,
                                            {corr("m9", "a@x.test", P), corr("m1", "a@x.test", P)});
  // m1 comes before m9 although the log lists m9 first: the logged copy of this message is dropped
  // and the current correction is added at the end.
  EXPECT_EQ(second.suggestion, suggestion("a@x.test", P, 2, {"m1", "m9"}));

  // Four earlier ones, newest first: the three newest are the samples.
  auto fifth = suggest_rule_for_correction("m9", "a@x.test", P,
                                           {corr("m4", "a@x.test", P), corr("m3", "a@x.test", P),
                                            corr("m2", "a@x.test", P), corr("m1", "a@x.test", P)});
  // The current correction counts as the fifth message, but it stands last and so falls outside
  // the three samples.
  EXPECT_EQ(fifth.suggestion, suggestion("a@x.test", P, 5, {"m4", "m3", "m2"}));
  EXPECT_EQ(fifth.outcome, outcome);
}

TEST(ListRuleSuggestionsTest, OnlyTheGroupsThatEarnOneInOrder) {
  const auto P = MessageClass::promotion;
  // The first and third groups are the same on purpose. Each is judged by itself, so both yield a
  // suggestion and nothing is merged, while the single message in the middle group earns none.
  std::vector<SenderCorrections> groups = {
      {"b@x.test", {corr("m1", "b@x.test", P), corr("m2", "b@x.test", P)}},
      {"c@x.test", {corr("m3", "c@x.test", P)}},
      {"b@x.test", {corr("m1", "b@x.test", P), corr("m2", "b@x.test", P)}},
  };
  auto got = list_rule_suggestions(groups);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], suggestion("b@x.test", P, 2, {"m1", "m2"}));
  EXPECT_EQ(got[1], got[0]);
  EXPECT_TRUE(list_rule_suggestions({}).empty());
}

TEST(ApplyRuleSuggestionTest, IdIsTheValuesFnvAndRefusals) {
  // FNV-1a 64 of "foobar" is 85944171f73967e8.
  auto rule = apply_rule_suggestion(suggestion("foobar", MessageClass::newsletter, 2, {}));
  ASSERT_TRUE(rule);
  // The id is "r-" followed by the hash of the match value, so accepting the same suggestion again
  // produces the same id. The new rule belongs to no account, is not built in and starts with zero
  // hits.
  EXPECT_EQ(*rule, (store::LabelRule{"r-85944171f73967e8", "", MatchKind::fromAddr, "foobar",
                                     MessageClass::newsletter, false, 0, 0}));

  // Blanks around the value are kept, and so is a pattern nothing compiles.
  auto spaced = apply_rule_suggestion(suggestion(" foobar ", MessageClass::newsletter, 2, {}));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->match_value, " foobar ");
  // The blanks are part of what is hashed, so two values that differ only in blanks become two
  // rules. Each id is 18 characters long: "r-" and 16 hex digits.
  EXPECT_NE(spaced->id, rule->id);
  EXPECT_EQ(spaced->id.size(), 18u);
  // The pattern is not compiled at this point, so an unusable one still becomes a rule. It is
  // dropped later, when a rule set is compiled for matching.
  RuleSuggestion pattern{MatchKind::subjectRegex, "(", MessageClass::promotion, 3, {}};
  auto regex = apply_rule_suggestion(pattern);
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->match_kind, MatchKind::subjectRegex);
  EXPECT_EQ(regex->match_value, "(");

  const AiError blank{"INVALID_ARGUMENT", "规则匹配值不能为空"};
  const AiError thin{"INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"};
  // The count of 9 is ample, so only the blank value can cause this refusal. Unicode blanks count
  // as blank here, although blanks around a real value are kept.
  EXPECT_EQ(apply_rule_suggestion(suggestion(" \u3000\t", MessageClass::promotion, 9, {})).error(),
            blank);
  // Counts of 1 and 0 are refused with the same error. The minimum of two is checked again here,
  // so a suggestion sent back with a lower count does not become a rule.
  EXPECT_EQ(apply_rule_suggestion(suggestion("a@x.test", MessageClass::promotion, 1, {})).error(),
            thin);
  EXPECT_EQ(apply_rule_suggestion(suggestion("a@x.test", MessageClass::promotion, 0, {})).error(),
            thin);
}

TEST(LabelRecordsJsonTest, MemberOrderAndNames) {
  store::LabelRule rule{"r-1", "", MatchKind::subjectRegex, "^Sale", MessageClass::promotion, false,
                        7,     99};
  // The dumped text is compared whole, so the order of members is fixed as well as their names.
  // The last field of the rule, 99 here, is not written out.
  EXPECT_EQ(label_rule_json(rule).dump(),
            R"({"id":"r-1","accountId":"","kind":"subjectRegex","value":"^Sale",)"
            R"("class":"promotion","builtin":false,"hits":7})");
  CorrectionResult result{{"m1", MessageClass::newsletter, LabelSource::user, "", ""},
                          suggestion("a@x.test", MessageClass::newsletter, 2, {"m0", "m1"})};
  EXPECT_EQ(correction_result_json(result).dump(),
            R"({"outcome":{"messageId":"m1","class":"newsletter","source":"user","ruleId":"",)"
            R"("reason":""},"suggestion":{"kind":"fromAddr","value":"a@x.test",)"
            R"("class":"newsletter","count":2,"sampleMessageIds":["m0","m1"]}})");
  // Without a suggestion the member stays present as null instead of being left out, so a reader
  // can rely on finding it.
  result.suggestion.reset();
  EXPECT_TRUE(correction_result_json(result).at("suggestion").is_null());
}

TEST(LabelRecordsJsonTest, SuggestionReaderTable) {
  const RuleSuggestion read_back = suggestion("a@x.test", MessageClass::newsletter, 2, {"m0"});
  // An object is read by member name and may carry extra members; an array is read by position in
  // the same field order. A missing member, a negative count, a value of the wrong type or a class
  // or kind that is not spelled exactly is refused.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"kind":"fromAddr","value":"a@x.test","class":"newsletter","count":2,"sampleMessageIds":["m0"]})",
       true},
      {R"({"kind":"fromAddr","value":"a@x.test","class":"newsletter","count":2,"sampleMessageIds":["m0"],"extra":1})",
       true},
      {R"(["fromAddr","a@x.test","newsletter",2,["m0"]])", true},
      {R"({"kind":"fromAddr","value":"a@x.test","class":"newsletter","count":2})", false},
      {R"({"kind":"FromAddr","value":"a@x.test","class":"newsletter","count":2,"sampleMessageIds":[]})",
       false},
      {R"({"kind":"fromAddr","value":"a@x.test","class":"News","count":2,"sampleMessageIds":[]})",
       false},
      {R"({"kind":"fromAddr","value":"a@x.test","class":"newsletter","count":-1,"sampleMessageIds":[]})",
       false},
      {R"({"kind":"fromAddr","value":1,"class":"newsletter","count":2,"sampleMessageIds":[]})",
       false},
      {R"("fromAddr")", false},
  };
  for (const auto& c : cases) {
    // Every text in the table is well-formed JSON, so a refusal comes from the reader and not from
    // parsing.
    auto got = read_rule_suggestion(json::Value::parse(c.text));
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // Only a row that was both expected to succeed and did so is compared. All accepted forms must
    // give the same suggestion, which shows that the extra member is ignored and the array order
    // is right.
    if (got && c.ok) {
      EXPECT_EQ(*got, read_back) << c.text;
    }
  }
}

}  // namespace rule_suggestions_test
}  // namespace kiv::ai
