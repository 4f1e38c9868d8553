// Sent copies waiting for the Sent folder and confirmed moves, on real store
// files.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/pending_ops.h"
#include "mail-core/store/sent_archives.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// Two accounts let the tests check that one account's rows stay out of another's list and counts.
// The helpers turn store errors into test failures, so the tests compare plain values.
class SentArchiveTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1");
    add_account(store(), "a2", "other@example.test");
  }

  // The raw text contains the id, which lets a test recognise whose content it read back. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void insert(std::string_view id, std::string_view account = "a1") {
    auto done = store_insert_sent_archive(store(), id, account, "raw of " + std::string(id));
    ASSERT_TRUE(done) << format_mail_error(done.error());
  }

  // Puts a row into a state as it was `age` seconds ago.
  void put(std::string_view id, std::string_view state, int age = 0) {
    // Written with plain SQL because the age has to be set: updated_at is moved back by that many
    // seconds, which a state change through the store functions offers no argument for.
    exec("UPDATE sent_archives SET state='" + std::string(state) + "', updated_at=unixepoch()-" +
         std::to_string(age) + " WHERE id='" + std::string(id) + "'");
  }

  // The store call can fail, find no row, or return a state. A missing row gives "<gone>" and is
  // no failure; an error gives the same text but also fails the test.
  std::string state_of(std::string_view id) {
    auto s = store_get_sent_archive_state(store(), id);
    EXPECT_TRUE(s);
    return s && *s ? **s : "<gone>";
  }

  // read_state is the state the caller believes the row to be in. False means that the claim was
  // not granted, which is a normal result and not an error.
  bool claim(std::string_view id, std::string_view read_state) {
    auto c = store_claim_sent_archive(store(), id, read_state);
    EXPECT_TRUE(c) << format_mail_error(c.error());
    return c && *c;
  }
};

TEST_F(SentArchiveTest, FreshRowIsSendingAndIdsAreUnique) {
  insert("s1");
  EXPECT_EQ(state_of("s1"), "sending");
  // The second insert must not overwrite the first row, and the database's own constraint message
  // is passed on in the detail.
  auto again = store_insert_sent_archive(store(), "s1", "a1", "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, mail::MailErrorKind::Storage);
  EXPECT_NE(again.error().detail.find("UNIQUE"), std::string::npos) << again.error().detail;
  EXPECT_EQ(state_of("missing"), "<gone>");
}

// Waiting states can be claimed at once, while a state that marks work in progress can be claimed
// only once it is old enough.
TEST_F(SentArchiveTest, ClaimFollowsStateAndAge) {
  struct Case {
    std::string_view state;
    int age;
    bool claimed;
    std::string_view after;
  };
  // The rows at 299 and 301 seconds enclose the time limit. After it, sending and appending turn
  // into checking_uncertain. An old checking_pending keeps its state when claimed, so only the
  // returned value shows that the claim succeeded.
  const Case cases[] = {
      {"pending", 0, true, "checking_pending"},
      {"uncertain", 0, true, "checking_uncertain"},
      {"sending", 0, false, "sending"},
      {"sending", 301, true, "checking_uncertain"},
      {"checking_pending", 10, false, "checking_pending"},
      {"checking_pending", 301, true, "checking_pending"},
      {"checking_uncertain", 301, true, "checking_uncertain"},
      {"appending", 299, false, "appending"},
      {"appending", 301, true, "checking_uncertain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " age " + std::to_string(c.age));
    // The same id serves every case, which is why the row is deleted at the end of the loop.
    insert("s");
    put("s", c.state, c.age);
    EXPECT_EQ(claim("s", c.state), c.claimed);
    EXPECT_EQ(state_of("s"), c.after);
    ASSERT_TRUE(store_delete_sent_archive(store(), "s"));
  }
}

// A claim succeeds only if the row is still in the state the caller read, so of two passes that
// both read "pending" only the first gets the row.
TEST_F(SentArchiveTest, ClaimIsCompareAndSet) {
  insert("s1");
  put("s1", "pending");
  EXPECT_FALSE(claim("s1", "uncertain"));  // stale read
  EXPECT_EQ(state_of("s1"), "pending");
  EXPECT_TRUE(claim("s1", "pending"));
  // The claim above moved the row to checking_pending, so "pending" is now out of date.
  EXPECT_FALSE(claim("s1", "pending"));
  // Here the state does match, but the row was changed just now, so the claim has not yet run out.
  EXPECT_FALSE(claim("s1", "checking_pending"));  // fresh claim of another pass
  EXPECT_FALSE(claim("missing", "pending"));
}

TEST_F(SentArchiveTest, SetStateKeepsFolderOnEmptyPathAndIgnoresMissingRows) {
  insert("s1");
  ASSERT_TRUE(store_set_sent_archive_state(store(), "s1", "checking_pending", "Sent"));
  // An empty path means no change to the folder, so "Sent" from the call before must still be
  // there after this one.
  ASSERT_TRUE(store_set_sent_archive_state(store(), "s1", "appending", ""));
  auto rows = store_list_sent_archives(store(), "a1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "appending");
  EXPECT_EQ((*rows)[0].folder_path, "Sent");
  EXPECT_EQ((*rows)[0].raw, "raw of s1");
  EXPECT_EQ((*rows)[0].account_id, "a1");
  // Setting or deleting a row that does not exist succeeds and does nothing, so a caller need not
  // check first.
  EXPECT_TRUE(store_set_sent_archive_state(store(), "missing", "pending", ""));
  EXPECT_TRUE(store_delete_sent_archive(store(), "missing"));
  ASSERT_TRUE(store_delete_sent_archive(store(), "s1"));
  EXPECT_EQ(state_of("s1"), "<gone>");
}

// The rows are inserted out of id order, so the sorted list cannot come from the insertion order.
TEST_F(SentArchiveTest, ListOrdersByChangeThenIdAndCountsByLine) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"c", "pending"},   {"b", "checking_pending"},   {"a", "sending"},
      {"d", "uncertain"}, {"e", "checking_uncertain"}, {"f", "appending"}};
  for (const auto& [id, state] : rows) {
    insert(id);
    // d was changed 50 seconds ago and the others 10, so d comes first, and the ids order the
    // rest: "dabcef".
    put(id, state, id == "d" ? 50 : 10);
  }
  // A row of the other account, which must appear in neither the list nor the counts of a1.
  insert("x", "a2");

  auto listed = store_list_sent_archives(store(), "a1");
  ASSERT_TRUE(listed);
  std::string order;
  for (const auto& r : *listed) order += r.id;
  EXPECT_EQ(order, "dabcef");

  auto counts = store_count_sent_archives(store(), "a1");
  ASSERT_TRUE(counts);
  // c and b, in pending and checking_pending, make 2. The other four states count as uncertain,
  // including sending and appending.
  EXPECT_EQ(counts->pending, 2u);
  EXPECT_EQ(counts->uncertain, 4u);
  auto none = store_count_sent_archives(store(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pending, 0u);
  EXPECT_EQ(none->uncertain, 0u);

  // Deleting the account takes its six rows with it and leaves only x of a2.
  exec("DELETE FROM accounts WHERE id='a1'");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sent_archives"), 1);
}

// f1 holds m1, unread, and m2, seen; f2 holds m3. The queue has a flag change for each message in
// f1 and one operation of another kind for uid 1.
class MoveTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1");
    add_folder(store(), "f1", "a1", "INBOX");
    add_folder(store(), "f2", "a1", "Archive");
    // Both folders get the same value, so when m3 is refused as part of a move from f1, the reason
    // is its folder and not the UIDVALIDITY.
    exec("UPDATE folders SET uid_validity=7");
    add_message(store(), {.id = "m1", .account = "a1", .folder = "f1", .uid = 1});
    add_message(store(), {.id = "m2", .account = "a1", .folder = "f1", .uid = 2, .seen = true});
    add_message(store(), {.id = "m3", .account = "a1", .folder = "f2", .uid = 3});
    // The counters are set by hand to agree with the two messages in f1, so that the tests can see
    // them change or stay.
    exec("UPDATE folders SET total_count=2, unread_count=1 WHERE id='f1'");
    for (std::uint32_t uid : {1u, 2u}) {
      ASSERT_TRUE(store_queue_pending_op(store(), "a1", "f1", uid, kSetFlagsOpKind, "p"));
    }
    ASSERT_TRUE(store_queue_pending_op(store(), "a1", "f1", 1, "other_kind", "p"));
  }

  bool confirmed(std::string_view id) {
    auto c = store_is_move_confirmed(store(), id);
    EXPECT_TRUE(c);
    return c && *c;
  }

  // The store is untouched by a failed confirmation.
  void expect_untouched() {
    // The numbers are those of SetUp: three queued operations and two messages in f1. unread_count
    // is not covered here.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM confirmed_message_moves"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE deleted=1"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_ops"), 3);
    EXPECT_EQ(query_int("SELECT total_count FROM folders WHERE id='f1'"), 2);
  }
};

TEST_F(MoveTest, ConfirmMarksDeletedAndDropsQueuedFlagChanges) {
  // The source names the folder and the UIDVALIDITY under which the messages were known; it must
  // agree with the folder row.
  auto done = store_confirm_message_move(store(), {"f1", 7}, {"m1", "m2"});
  ASSERT_TRUE(done) << format_mail_error(done.error());
  EXPECT_TRUE(confirmed("m1"));
  EXPECT_TRUE(confirmed("m2"));
  EXPECT_FALSE(confirmed("m3"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE deleted=1"), 2);
  // Marking m2 as deleted leaves its other flags as they were.
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE id='m2'"), 1);
  EXPECT_EQ(query_int("SELECT total_count FROM folders WHERE id='f1'"), 0);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders WHERE id='f1'"), 0);
  // Only the flag changes go; another kind of operation stays.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM pending_ops WHERE kind='other_kind'"), 1);

  // Writing flags later keeps the moved message deleted.
  ASSERT_TRUE(store_set_message_flags(store(), "m1", {.seen = true}));
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE id='m1'"), 1);

  // A new UIDVALIDITY of the folder voids the confirmation.
  exec("UPDATE folders SET uid_validity=8 WHERE id='f1'");
  // The confirmation was stored with 7 and the folder now has 8. Uids are valid only under one
  // UIDVALIDITY, so the old row no longer counts.
  EXPECT_FALSE(confirmed("m1"));

  // Confirming again refreshes the one row.
  exec("UPDATE confirmed_message_moves SET confirmed_at=1");
  // confirmed_at was set to 1 above so that a refresh can be seen. The existing row is updated to
  // 8 and a new time, and m1 can be confirmed again although it is already marked deleted.
  ASSERT_TRUE(store_confirm_message_move(store(), {"f1", 8}, {"m1"}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM confirmed_message_moves WHERE message_pk='m1'"), 1);
  EXPECT_EQ(query_int("SELECT uid_validity FROM confirmed_message_moves WHERE message_pk='m1'"), 8);
  EXPECT_GT(query_int("SELECT confirmed_at FROM confirmed_message_moves WHERE message_pk='m1'"), 1);
  EXPECT_TRUE(confirmed("m1"));

  // An empty list of messages is a success with nothing to do.
  EXPECT_TRUE(store_confirm_message_move(store(), {"f1", 8}, {}));
  exec("DELETE FROM messages WHERE id='m1'");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM confirmed_message_moves WHERE message_pk='m1'"), 0);
}

// The first two cases begin with m1, which is valid by itself, so they would leave a partial
// result if messages were confirmed without regard to the rest of the list.
TEST_F(MoveTest, AnyMismatchConfirmsNone) {
  struct Case {
    std::string name;
    MoveSource source;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"second in another folder", {"f1", 7}, {"m1", "m3"}},
      {"unknown message", {"f1", 7}, {"m1", "nope"}},
      {"other uid validity", {"f1", 6}, {"m1"}},
      {"uid validity not known", {"f1", 0}, {"m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = store_confirm_message_move(store(), c.source, c.ids);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, mail::MailErrorKind::Protocol);
    EXPECT_EQ(done.error().detail, "Moved mailbox identity changed");
    expect_untouched();
  }
  // Nothing known is 0 on both sides, and still refused.
  exec("UPDATE folders SET uid_validity=0 WHERE id='f1'");
  // A plain comparison of 0 with 0 would succeed, so an unknown UIDVALIDITY needs its own refusal.
  auto unknown = store_confirm_message_move(store(), {"f1", 0}, {"m1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail, "Moved mailbox identity changed");
}

TEST_F(MoveTest, FailureMidwayRollsBack) {
  // The second message's queued change cannot be dropped, after the first
  // was fully confirmed.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON pending_ops WHEN old.uid=2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger lets the queued change of uid 1 be deleted and aborts on uid 2. The whole list
  // must therefore share one transaction, or m1 would stay confirmed.
  auto done = store_confirm_message_move(store(), {"f1", 7}, {"m1", "m2"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, mail::MailErrorKind::Storage);
  EXPECT_NE(done.error().detail.find("refused"), std::string::npos);
  expect_untouched();
  // Checked separately, since the helper above looks only at the total: the unread count must also
  // return to 1.
  EXPECT_EQ(query_int("SELECT unread_count FROM folders WHERE id='f1'"), 1);
}

}  // namespace
}  // namespace kiv::store
