// The queue of unconfirmed flag changes and the folder reset on a new
// UIDVALIDITY, on real store files.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/folder_reset.h"
#include "mail-core/store/pending_ops.h"
#include "mail-core/store/search.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// Exercises the queue of flag changes and the folder reset through the store's own functions, then
// reads the result back through the same API and with plain SQL. Tests start from two accounts,
// where a1 owns the folders f1 and f2, and a2 owns g1. The failure cases damage rows or install a
// trigger that aborts one statement, then check that nothing was half done. ResetTest builds on
// this fixture and adds messages, counters and queued operations for the reset to act on.
class QueueTest : public StoreTest {
 protected:
  // The base SetUp runs before anything uses store(), and the accounts go in before the folders
  // that name them.
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1");
    add_account(store(), "a2", "other@example.test");
    add_folder(store(), "f1", "a1", "INBOX");
    add_folder(store(), "f2", "a1", "Archive");
    add_folder(store(), "g1", "a2", "INBOX");
  }

  // A failed ASSERT leaves only this helper, not the calling test: the test is marked as failed
  // but runs on. The kind comes last here, unlike in the store call, so that it can default to a
  // flag change.
  void queue(std::string_view account, std::string_view folder, std::uint32_t uid,
             std::string_view payload, std::string_view kind = kSetFlagsOpKind) {
    auto done = store_queue_pending_op(store(), account, folder, uid, kind, payload);
    ASSERT_TRUE(done) << format_mail_error(done.error());
  }

  // ASSERT cannot be used in a function that returns a value, so a failed listing is recorded with
  // EXPECT and yields an empty list.
  std::vector<PendingOp> list(std::string_view account) {
    auto ops = store_list_pending_ops(store(), account);
    EXPECT_TRUE(ops) << format_mail_error(ops.error());
    return ops ? *ops : std::vector<PendingOp>{};
  }

  // Returns total, then unread, as stored in the folder's row and not counted from its messages,
  // so a counter that was not updated shows up. The id is pasted into the SQL, which suits only
  // the fixed ids used here.
  std::pair<std::int64_t, std::int64_t> counters(std::string_view folder) {
    std::string id(folder);
    return {query_int("SELECT total_count FROM folders WHERE id='" + id + "'"),
            query_int("SELECT unread_count FROM folders WHERE id='" + id + "'")};
  }
};

TEST(PendingFlagsPayload, ExactText) {
  // Flags that are not set are still written as false and a missing hash as null, so the payload
  // has the same keys in either case.
  PendingFlags seen_only{7, {.seen = true}, std::nullopt};
  EXPECT_EQ(serialize_pending_flags(seen_only),
            R"({"uidValidity":7,"flags":{"seen":true,"flagged":false,"deleted":false,)"
            R"("draft":false},"rawSha256":null})");
  // 4294967295 is the largest 32-bit unsigned value; written through a signed 32-bit integer it
  // would come out as -1.
  PendingFlags all{4294967295u,
                   {.seen = true, .flagged = true, .deleted = true, .draft = true},
                   std::string(64, 'a')};
  EXPECT_EQ(serialize_pending_flags(all),
            R"({"uidValidity":4294967295,"flags":{"seen":true,"flagged":true,"deleted":true,)"
            R"("draft":true},"rawSha256":")" +
                std::string(64, 'a') + R"("})");
}

TEST_F(QueueTest, MarkingTwiceKeepsOnlyTheNewestChange) {
  // The first and the last call agree in account, folder, UID and kind, so the last replaces the
  // first. The three between differ in one part each (UID, folder, kind) and must survive.
  queue("a1", "f1", 5, "first");
  queue("a1", "f1", 6, "other message");
  queue("a1", "f2", 5, "same uid, other folder");
  queue("a1", "f1", 5, "other kind", "move_v0");
  const std::string first_id = list("a1")[0].id;
  queue("a1", "f1", 5, "second");

  auto ops = list("a1");
  // Five calls less the one replaced row.
  ASSERT_EQ(ops.size(), 4u);
  int for_message = 0;
  for (const auto& op : ops) {
    if (op.folder_id == "f1" && op.uid == 5 && op.kind == kSetFlagsOpKind) {
      ++for_message;
      EXPECT_EQ(op.payload, "second");
      // The replacement has an id of its own, so an id read before the second change does not name
      // the newer one.
      EXPECT_NE(op.id, first_id);
      EXPECT_EQ(op.retries, 0u);
      EXPECT_EQ(op.account_id, "a1");
    }
  }
  // Without this count the loop would also pass if no row matched.
  EXPECT_EQ(for_message, 1);
  EXPECT_TRUE(list("a2").empty());
}

TEST_F(QueueTest, ExistsAndDelete) {
  queue("a1", "f1", 1, "p");
  const std::string id = list("a1")[0].id;
  // Comparing the whole result with true fails on an error as well as on false.
  EXPECT_EQ(store_pending_op_exists(store(), id), true);
  EXPECT_TRUE(store_delete_pending_op(store(), id));
  EXPECT_EQ(store_pending_op_exists(store(), id), false);
  EXPECT_TRUE(store_delete_pending_op(store(), id)) << "a missing row is no error";
}

TEST_F(QueueTest, AMalformedRowFailsTheWholeListing) {
  // One below the range of a UID, one just past it (4294967296 is 2^32), a negative retry count,
  // and text that SQLite keeps as text in an INTEGER column because it is no number.
  const std::vector<std::string> damages = {
      "UPDATE pending_ops SET uid=-1 WHERE payload='bad'",
      "UPDATE pending_ops SET uid=4294967296 WHERE payload='bad'",
      "UPDATE pending_ops SET retries=-1 WHERE payload='bad'",
      "UPDATE pending_ops SET uid='x' WHERE payload='bad'",
  };
  for (const auto& damage : damages) {
    // Each pass needs exactly one good and one damaged row, to show that the good one is not
    // returned alone.
    exec("DELETE FROM pending_ops");
    queue("a1", "f1", 1, "good");
    queue("a1", "f1", 2, "bad");
    exec(damage);
    auto ops = store_list_pending_ops(store(), "a1");
    ASSERT_FALSE(ops) << damage;
    EXPECT_EQ(ops.error().kind, mail::MailErrorKind::Storage) << damage;
  }
  // The last pass left the row with uid 'x'. This makes it valid again with the largest UID
  // allowed and no payload: a NULL payload is legal, unlike the damages above.
  exec("UPDATE pending_ops SET uid=4294967295, payload=NULL WHERE payload='bad'");
  auto ops = list("a1");
  ASSERT_EQ(ops.size(), 2u);
  // Exactly one of the two has a payload, whichever comes first.
  EXPECT_TRUE(ops[0].payload || ops[1].payload);
  EXPECT_FALSE(ops[0].payload && ops[1].payload);
}

TEST_F(QueueTest, ResolvingMarksTheMessageDeletedAndDropsTheOperation) {
  add_message(store(), {.id = "m1", .account = "a1", .folder = "f1", .uid = 5});
  // Set beforehand to show that resolving adds the deleted flag and keeps the others.
  exec("UPDATE messages SET flagged=1 WHERE id='m1'");
  exec("UPDATE folders SET total_count=1, unread_count=1 WHERE id='f1'");
  queue("a1", "f1", 5, "p");
  const std::string id = list("a1")[0].id;

  ASSERT_TRUE(store_resolve_pending_flag_op(store(), id));
  auto flags = store_get_message_flags(store(), "m1");
  ASSERT_TRUE(flags && *flags);
  EXPECT_EQ(**flags, (mail::MessageFlags{.seen = false, .flagged = true, .deleted = true}));
  // The message was unread, so both counters drop from 1 to 0 although seen stays false.
  EXPECT_EQ(counters("f1"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(list("a1").empty());
}

TEST_F(QueueTest, ResolvingWithoutItsMessageOrOfAnotherKindOnlyDropsTheRow) {
  add_message(store(), {.id = "m1", .account = "a1", .folder = "f1", .uid = 5});
  queue("a1", "f1", 9, "no such message");
  // The message with UID 5 exists, so only the kind keeps it from being marked deleted.
  queue("a1", "f1", 5, "another kind", "move_v0");
  for (const auto& op : list("a1")) {
    ASSERT_TRUE(store_resolve_pending_flag_op(store(), op.id)) << op.payload.value_or("");
  }
  EXPECT_TRUE(list("a1").empty());
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE id='m1'"), 0);
}

TEST_F(QueueTest, AFailedResolutionLeavesFlagsAndOperation) {
  add_message(store(), {.id = "m1", .account = "a1", .folder = "f1", .uid = 5});
  queue("a1", "f1", 5, "p");
  const std::string id = list("a1")[0].id;
  // The last statement of the resolution fails, after the flags were written.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON pending_ops "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto resolved = store_resolve_pending_flag_op(store(), id);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind, mail::MailErrorKind::Storage);
  // The flag write is undone with the refused delete, so both belong to one transaction, and the
  // operation stays queued.
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE id='m1'"), 0);
  EXPECT_EQ(store_pending_op_exists(store(), id), true);
}

class ResetTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    add_message(store(), {.id = "m1",
                          .account = "a1",
                          .folder = "f1",
                          .uid = 1,
                          .subject = "quarterly zebra report",
                          .body = "zebra"});
    add_message(store(), {.id = "m2",
                          .account = "a1",
                          .folder = "f1",
                          .uid = 2,
                          .subject = "lunch",
                          .body = "zebra crossing"});
    // Has the same UID as m1 but in f2, so a reset that matched by UID without the folder would
    // lose it.
    add_message(store(), {.id = "m3",
                          .account = "a1",
                          .folder = "f2",
                          .uid = 1,
                          .subject = "archived zebra",
                          .body = "zebra"});
    exec(
        "UPDATE folders SET uid_validity=7, last_seen_uid=2, total_count=2, unread_count=2 "
        "WHERE id='f1'");
    // Of these three only the first is a flag change in f1; the second differs by kind, the third
    // by folder.
    queue("a1", "f1", 1, "flags");
    queue("a1", "f1", 2, "kept", "move_v0");
    queue("a1", "f2", 1, "other folder");
  }

  std::int64_t count(std::string_view sql) { return query_int(sql); }
};

TEST_F(ResetTest, SameOrFirstValueOnlyRecordsIt) {
  // The returned bool tells whether the folder was emptied, not whether the call succeeded.
  auto same = reset_folder_on_uidvalidity(store(), "f1", 7);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='f1'"), 2);

  // f2 has the default 0: the first value is recorded without emptying.
  auto first = reset_folder_on_uidvalidity(store(), "f2", 7);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(count("SELECT uid_validity FROM folders WHERE id='f2'"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='f2'"), 1);
}

TEST_F(ResetTest, ANewValueEmptiesOnlyThatFolder) {
  auto reset = reset_folder_on_uidvalidity(store(), "f1", 9);
  ASSERT_TRUE(reset) << format_mail_error(reset.error());
  EXPECT_TRUE(*reset);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='f1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='f2'"), 1);
  // The map and the full-text table each go from three rows to one, and the word that all three
  // messages held now finds only m3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts_index"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 1) << "no orphan full-text rows";
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE fts MATCH 'zebra'"), 1);
  EXPECT_EQ(count("SELECT uid_validity FROM folders WHERE id='f1'"), 9);
  // None of the three is expected below zero, so a sum of 0 stands for all of them being reset.
  EXPECT_EQ(count("SELECT last_seen_uid + total_count + unread_count FROM folders WHERE id='f1'"),
            0);
  auto ops = list("a1");
  ASSERT_EQ(ops.size(), 2u);
  for (const auto& op : ops) EXPECT_NE(op.payload, "flags");
}

TEST_F(ResetTest, RefusalsChangeNothing) {
  auto zero = reset_folder_on_uidvalidity(store(), "f1", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(format_mail_error(zero.error()), "protocol error: Mailbox version unavailable");

  auto unknown = reset_folder_on_uidvalidity(store(), "nope", 9);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, mail::MailErrorKind::Storage);

  // A failure after the messages went (the counters' update) rolls it all back.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF last_seen_uid ON folders "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = reset_folder_on_uidvalidity(store(), "f1", 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, mail::MailErrorKind::Storage);

  // The values SetUp left: two messages in f1, three full-text rows over both folders, UIDVALIDITY
  // 7 and three operations.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_id='f1'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 3);
  EXPECT_EQ(count("SELECT uid_validity FROM folders WHERE id='f1'"), 7);
  EXPECT_EQ(list("a1").size(), 3u);
}

}  // namespace
}  // namespace kiv::store
