/*
 * Checks the JSON forms of the notification records in both directions. Fixed texts go through the
 * strict parser and then a reader, which must accept or refuse them. Records built in code go
 * through a writer and are compared as text, then read back and compared with the original.
 * Nothing is shared between the tests, so they can run in any order.
 */
#include "app/sync/notifications.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kiv::app::sync {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON. The refusals
// tested below therefore come from the record readers and not from the parser.
json::Value parse(std::string_view text) { return *json::parse_strict(text); }

TEST(NotifyRecords, CandidatesReadWithOrWithoutClass) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<store::MessageClass> label = {};
  };
  // A missing class and a null class both read as no label, and the unknown member "folder" is
  // ignored. An unknown class name such as "spam" refuses the whole record instead of reading as
  // no label, as do a missing isContact and a numeric messageId.
  const Case cases[] = {
      {R"({"messageId":"m","fromAddr":"a","subject":"s","preview":"p","isContact":false})", true},
      {R"({"messageId":"m","fromAddr":"a","subject":"s","preview":"p","class":null,"isContact":true})",
       true},
      {R"({"messageId":"m","fromAddr":"a","subject":"s","preview":"p","class":"newsletter","isContact":true,"folder":"x"})",
       true, store::MessageClass::newsletter},
      {R"({"messageId":"m","fromAddr":"a","subject":"s","preview":"p"})", false},
      {R"({"messageId":"m","fromAddr":"a","subject":"s","preview":"p","class":"spam","isContact":true})",
       false},
      {R"({"messageId":1,"fromAddr":"a","subject":"s","preview":"p","isContact":true})", false},
  };
  for (const auto& c : cases) {
    auto read = read_notify_candidate(parse(c.text));
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    if (read) {
      EXPECT_EQ(read->messageClass, c.label) << c.text;
    }
  }
}

TEST(NotifyRecords, CandidateAndDecisionWriteTheirKeysInOrder) {
  NotifyCandidate c{"m", "a@x", "s", "p", store::MessageClass::promotion, true};
  // The comparison is on text, so a changed key order fails here even though the JSON would mean
  // the same.
  EXPECT_EQ(
      json::write_ordered(notify_candidate_to_json(c)),
      R"({"messageId":"m","fromAddr":"a@x","subject":"s","preview":"p","class":"promotion","isContact":true})");
  EXPECT_EQ(*read_notify_candidate(notify_candidate_to_json(c)), c);
  NotifyDecision d{true, "strictness=all"};
  EXPECT_EQ(json::write_ordered(notify_decision_to_json(d)),
            R"({"notify":true,"reason":"strictness=all"})");
  EXPECT_EQ(*read_notify_decision(notify_decision_to_json(d)), d);
}

TEST(NotifyRecords, StrictnessIsOneOfThreeExactNames) {
  EXPECT_EQ(read_notify_strictness(parse(R"("all")")), NotifyStrictness::all);
  EXPECT_EQ(read_notify_strictness(parse(R"("smart")")), NotifyStrictness::smart);
  EXPECT_EQ(read_notify_strictness(parse(R"("contactsOnly")")), NotifyStrictness::contactsOnly);
  // One letter in the wrong case is enough for a refusal; there is no fallback to another
  // strictness at this level.
  EXPECT_FALSE(read_notify_strictness(parse(R"("contactsonly")")));
  EXPECT_FALSE(read_notify_strictness(parse("1")));
  EXPECT_EQ(json::write_ordered(notify_strictness_to_json(NotifyStrictness::contactsOnly)),
            R"("contactsOnly")");
}

}  // namespace
}  // namespace kiv::app::sync
