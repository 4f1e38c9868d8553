// Labels, corrections and sender rules of the classification, on a real
// store file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mail-core/store/labels.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// Runs the store's label, correction and rule functions against a database and checks both what
// they return and the rows they leave behind. Setup puts four live messages, m1 to m4, in folder
// f1, adds a deleted one there and one more in f2, so a folder query can be checked for which rows
// it takes in. The tests write through label() or the store functions and read back through the
// store functions or raw SQL. The base SetUp has to run first, because every later step works on
// the store it provides.
class LabelTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1");
    add_folder(store(), "f1", "a1", "INBOX");
    add_folder(store(), "f2", "a1", "Archive");
    // The dates do not follow the UIDs, and m2 and m4 share one, so a newest-first listing has to
    // sort by date and needs a second key to settle the tie.
    const char* dates[] = {"2026-01-01", "2026-01-03", "2026-01-02", "2026-01-03"};
    for (int i = 0; i < 4; ++i) {
      add_message(store(), {.id = "m" + std::to_string(i + 1),
                            .account = "a1",
                            .folder = "f1",
                            .uid = i + 1,
                            .subject = "s" + std::to_string(i + 1),
                            .from_addr = "shop@example.test",
                            .date = dates[i]});
    }
    // Has the newest date in the folder, so a listing that let deleted rows through would show it
    // first.
    add_message(store(), {.id = "gone",
                          .account = "a1",
                          .folder = "f1",
                          .uid = 9,
                          .date = "2026-02-01",
                          .deleted = true});
    add_message(store(), {.id = "other", .account = "a1", .folder = "f2", .uid = 1});
    // A value other than 0 or 1, to show that any non-zero number reads as true.
    exec("UPDATE messages SET has_attachments=5 WHERE id='m2'");
  }

  // A failed ASSERT here returns only from this helper, so the test goes on with its next line.
  // The error is formatted only on failure, so error() is not called on a successful result.
  void label(std::string_view id, std::string_view label, std::string_view source,
             std::int64_t at) {
    auto done = store_upsert_message_label(store(), id, label, source, at);
    ASSERT_TRUE(done) << format_mail_error(done.error());
  }

  // The default limit is above the four live messages, so it cuts nothing off. On a store error
  // the failure is recorded and the list comes back empty.
  std::vector<std::string> candidates(std::uint32_t limit = 10) {
    auto c = store_list_classify_candidates(store(), "f1", limit);
    EXPECT_TRUE(c) << format_mail_error(c.error());
    std::vector<std::string> ids;
    if (c)
      for (const auto& x : *c) ids.push_back(x.id);
    return ids;
  }
};

TEST_F(LabelTest, CandidatesAreUndeletedMessagesWithoutLabels) {
  auto all = store_list_classify_candidates(store(), "f1", 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);  // not the deleted one, not another folder's
  EXPECT_EQ(all->back(), (ClassifyCandidate{"m1", "shop@example.test", "", "s1", "", false}));
  for (const auto& c : *all) EXPECT_EQ(c.has_attachments, c.id == "m2") << c.id;
  EXPECT_EQ(candidates(2).size(), 2u);

  // A label from either source takes its message out of the candidates. What is left is m4 of 3
  // January before m1 of 1 January.
  label("m2", "promotion", label_source::kLlm, 100);
  label("m3", "newsletter", label_source::kRule, 100);
  EXPECT_EQ(candidates(), (std::vector<std::string>{"m4", "m1"}));
}

TEST_F(LabelTest, UpsertAndCorrection) {
  label("m1", "promotion", label_source::kLlm, 100);
  // Message and label together identify a row, so the second call replaces source and time (200
  // for 100) instead of adding a row.
  label("m1", "promotion", label_source::kFallback, 200);
  auto labels = store_get_message_labels(store(), "m1");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::pair<std::string, std::string>>{{"promotion", "fallback"}}));
  EXPECT_EQ(query_int("SELECT at FROM message_labels WHERE message_pk='m1'"), 200);

  // The user's correction sits beside the classification's label.
  label("m1", "important", label_source::kUser, 300);
  labels = store_get_message_labels(store(), "m1");
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), 2u);
  label("gone", "important", label_source::kUser, 300);
  label("other", "important", label_source::kUser, 300);
  // Four label rows on three messages exist by now, so the expected 2 is not a plain count of the
  // label rows.
  auto count = store_count_labelled_messages(store(), "f1");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  ASSERT_TRUE(store_insert_label_correction(store(), "m1", "shop@example.test", "promotion",
                                            "important", 300));
  // One correction is kept per message. The second call moves the time to 400 but leaves the first
  // old label and sender address, so the row still tells what was corrected originally.
  ASSERT_TRUE(store_insert_label_correction(store(), "m1", "changed@example.test", "newsletter",
                                            "important", 400));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM label_corrections"), 1);
  EXPECT_EQ(query_int("SELECT at FROM label_corrections"), 400);
  EXPECT_EQ(query_int("SELECT old_label='promotion' AND from_addr='shop@example.test' "
                      "FROM label_corrections"),
            1);

  // Nothing here clears the two tables directly; removing the message row must take its labels and
  // correction along.
  exec("DELETE FROM messages WHERE id='m1'");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM message_labels WHERE message_pk='m1'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM label_corrections"), 0);
}

TEST_F(LabelTest, DeletingTheOtherLabelsKeepsTheChosenOne) {
  label("m1", "promotion", label_source::kLlm, 100);
  label("m1", "newsletter", label_source::kRule, 100);
  label("m1", "important", label_source::kUser, 300);
  label("m2", "promotion", label_source::kLlm, 100);
  // Rows are chosen by label text and not by source, so both the model's and the rule's label on
  // m1 go.
  ASSERT_TRUE(store_delete_other_message_labels(store(), "m1", "important"));
  auto labels = store_get_message_labels(store(), "m1");
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::pair<std::string, std::string>>{{"important", "user"}}));
  // Another message's label stays; a message without the kept label loses all.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM message_labels WHERE message_pk='m2'"), 1);
  ASSERT_TRUE(store_delete_other_message_labels(store(), "m2", "important"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM message_labels WHERE message_pk='m2'"), 0);
}

TEST_F(LabelTest, LabelledIdsNewestFirstTiesByIdDescending) {
  // Labels the deleted message and the one in f2 too, so their absence below comes from the query
  // and not from a missing label.
  for (const char* id : {"m1", "m2", "m3", "m4", "gone", "other"}) {
    label(id, "newsletter", label_source::kLlm, 1);
  }
  // A second label on m3 must not make it appear twice or under the wrong label.
  label("m3", "important", label_source::kLlm, 1);
  auto ids = store_list_labelled_message_ids(store(), "f1", "newsletter", 10);
  ASSERT_TRUE(ids);
  // m4 and m2 share 3 January, so the higher id leads; m3 (2 January) and m1 (1 January) follow.
  EXPECT_EQ(*ids, (std::vector<std::string>{"m4", "m2", "m3", "m1"}));
  ids = store_list_labelled_message_ids(store(), "f1", "newsletter", 2);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(LabelTest, RecentCorrectionsAreTheFiveNewest) {
  exec("DELETE FROM messages");
  for (int i = 0; i < 7; ++i) {
    std::string id = "c" + std::to_string(i);
    add_message(store(), {.id = id, .account = "a1", .folder = "f1", .uid = 100 + i});
    // Times run from 1000 for c0 to 1006 for c6. With five returned, c1 and c0 drop out.
    ASSERT_TRUE(store_insert_label_correction(store(), id, "s@example.test", "promotion",
                                              "important", 1000 + i));
  }
  auto recent = store_recent_label_corrections(store(), "s@example.test", "important");
  ASSERT_TRUE(recent);
  EXPECT_EQ(*recent, (std::vector<std::string>{"c6", "c5", "c4", "c3", "c2"}));
  // The filter is on the label the user chose: the same sender with another label gives an empty
  // list, not an error.
  recent = store_recent_label_corrections(store(), "s@example.test", "newsletter");
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->empty());
}

TEST_F(LabelTest, Rules) {
  auto insert = [&](LabelRuleRow r) {
    auto done = store_insert_label_rule(store(), r);
    ASSERT_TRUE(done) << format_mail_error(done.error());
  };
  insert({"r1", "a1", "from_addr", "shop@example.test", "promotion", false, 0, 30});
  insert({"b1", "", "from_domain", "bank.test", "important", true, 0, 50});
  insert({"r0", "a1", "subject_regex", "^Sale", "promotion", false, 0, 10});
  insert({"x1", "a1", "fromAddr", "a@b", "promotion", false, 0, 5});  // not a stored kind
  insert({"x2", "a1", "from_addr", "c@d", "spam", false, 0, 6});      // not a stored label
  // Puts the counter at 2^32 + 7. The hit below makes it 2^32 + 8, whose low 32 bits are 8.
  exec("UPDATE label_rules SET hits=4294967296+7 WHERE id='r1'");
  ASSERT_TRUE(store_count_rule_hit(store(), "r1"));
  // Counting a hit for an unknown rule succeeds without effect.
  ASSERT_TRUE(store_count_rule_hit(store(), "nope"));

  auto rows = store_list_label_rule_rows(store());
  ASSERT_TRUE(rows);
  std::string order;
  for (const auto& r : *rows) order += r.id + " ";
  // The builtin rule leads although its last number is 50; the others follow by that number
  // ascending: 5, 6, 10, 30.
  EXPECT_EQ(order, "b1 x1 x2 r0 r1 ");
  EXPECT_EQ(rows->back().hits, 8u);  // the low 32 bits
  EXPECT_TRUE(rows->front().builtin);

  auto rules = store_list_label_rules(store());
  ASSERT_TRUE(rules);
  // The raw listing returns all five rows, while the typed one leaves out x1 and x2, whose kind or
  // label has no enum value, and does not fail because of them.
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0], (LabelRule{"b1", "", MatchKind::fromDomain, "bank.test",
                                    MessageClass::important, true, 0, 50}));
  EXPECT_EQ((*rules)[1].match_kind, MatchKind::subjectRegex);

  // Applying the same suggestion again: new label and id, the rest kept.
  insert({"r9", "a1", "from_addr", "shop@example.test", "newsletter", false, 0, 99});
  rows = store_list_label_rule_rows(store());
  ASSERT_TRUE(rows);
  // Account, kind and pattern match r1, so its row is taken over. The inserted 0 and 99 are
  // ignored in favour of 8 and 30, which also keeps the row last.
  EXPECT_EQ(rows->back(), (LabelRuleRow{"r9", "a1", "from_addr", "shop@example.test", "newsletter",
                                        false, 8, 30}));

  auto deleted = store_delete_label_rule(store(), "b1");
  ASSERT_TRUE(deleted);
  // A builtin rule is not deleted. The call still succeeds with 0, the same answer as for an id
  // that no longer exists, so the count alone does not tell the two apart.
  EXPECT_EQ(*deleted, 0u);
  deleted = store_delete_label_rule(store(), "r9");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  deleted = store_delete_label_rule(store(), "r9");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0u);
}

}  // namespace
}  // namespace kiv::store
