// The flag refresh mark on a real store file: every write that a refresh
// would see forgets the folder's mark, and writes it would not see leave it;
// an older store gets the table and its triggers at its opening.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mail-core/store/flag_refresh_mark.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/pending_ops.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;

class FlagRefreshMarkTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    add_account(store(), "a");
    add_folder(store(), "a:INBOX", "a", "INBOX");
    add_folder(store(), "a:Sent", "a", "Sent");
    for (int uid = 1; uid <= 3; ++uid) {
      add_message(store(), {.id = "a:a:INBOX:" + std::to_string(uid),
                            .account = "a",
                            .folder = "a:INBOX",
                            .uid = uid});
      add_message(store(), {.id = "a:a:Sent:" + std::to_string(uid),
                            .account = "a",
                            .folder = "a:Sent",
                            .uid = uid});
    }
    exec(
        "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id, payload) VALUES "
        "('op1', 'a', 'set_flags_v1', 2, 'a:INBOX', NULL)");
  }

  void mark_both() {
    ASSERT_TRUE(write_flag_refresh_mark(store(), "a:INBOX", kMark));
    ASSERT_TRUE(write_flag_refresh_mark(store(), "a:Sent", kMark));
  }
  void reopen() {
    store_.reset();
    auto reopened = open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(reopened) << format_mail_error(reopened.error());
    store_.emplace(std::move(*reopened));
  }
  bool held(std::string_view folder) {
    auto mark = read_flag_refresh_mark(store(), folder);
    EXPECT_TRUE(mark);
    return mark && *mark && **mark == kMark;
  }

  static constexpr FlagRefreshMark kMark{7, 715194045007, 3};
};

TEST_F(FlagRefreshMarkTest, ReadsBackWhatWasWrittenAndForgets) {
  auto none = read_flag_refresh_mark(store(), "a:INBOX");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  mark_both();
  EXPECT_TRUE(held("a:INBOX"));
  ASSERT_TRUE(forget_flag_refresh_mark(store(), "a:INBOX"));
  EXPECT_FALSE(held("a:INBOX"));
  EXPECT_TRUE(held("a:Sent"));
  // Plain SQL that no refresh wrote proves nothing.
  exec("UPDATE flag_refresh_mark SET uid_validity=-1 WHERE folder_id='a:Sent'");
  auto odd = read_flag_refresh_mark(store(), "a:Sent");
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->highest_modseq, 0u);
}

TEST_F(FlagRefreshMarkTest, EveryWriteARefreshWouldSeeForgetsTheFolderOnly) {
  struct Case {
    const char* what;
    const char* sql;
    bool inbox_kept;
    bool sent_kept;
  };
  const Case cases[] = {
      {"a flag", "UPDATE messages SET seen=1 WHERE id='a:a:INBOX:1'", false, true},
      {"a flag written unchanged", "UPDATE messages SET flagged=flagged WHERE id='a:a:Sent:1'",
       true, false},
      {"deleted", "UPDATE messages SET deleted=1 WHERE id='a:a:INBOX:3'", false, true},
      {"draft", "UPDATE messages SET draft=1 WHERE id='a:a:INBOX:3'", false, true},
      {"a move between folders",
       "UPDATE messages SET folder_id='a:Sent', uid=10 WHERE id='a:a:INBOX:1'", false, false},
      {"a new UID", "UPDATE messages SET uid=9 WHERE id='a:a:Sent:3'", true, false},
      {"a message deleted", "DELETE FROM messages WHERE id='a:a:INBOX:1'", false, true},
      {"a queued change that goes", "DELETE FROM pending_ops WHERE id='op1'", false, true},
      {"a queued change moved", "UPDATE pending_ops SET folder_id='a:Sent' WHERE id='op1'", false,
       false},
      {"a confirmed move", "INSERT INTO confirmed_message_moves VALUES ('a:a:INBOX:3', 7, 0)",
       false, true},
      {"a new UIDVALIDITY", "UPDATE folders SET uid_validity=8 WHERE id='a:Sent'", true, false},
      {"the folder removed", "DELETE FROM folders WHERE id='a:Sent'", true, false},
      // What no refresh reads leaves the marks.
      {"the recipients", "UPDATE messages SET to_addr='x@example.test'", true, true},
      {"the subject", "UPDATE messages SET subject='s', preview='p'", true, true},
      {"a folder listed again",
       "UPDATE folders SET name=name, uid_validity=uid_validity, subscribed=1", true, true},
      {"another kind queued",
       "INSERT INTO pending_ops (id, account_id, kind, uid, folder_id) VALUES "
       "('op2', 'a', 'other', 1, 'a:INBOX')",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("SAVEPOINT one_case");
    mark_both();
    exec(c.sql);
    EXPECT_EQ(held("a:INBOX"), c.inbox_kept);
    EXPECT_EQ(held("a:Sent"), c.sent_kept);
    exec("ROLLBACK TO one_case; RELEASE one_case");
  }
}

// A new message is seen by its rowid, not by a trigger: whoever stores it,
// it is a row of its folder above the highest rowid the mark covers.
TEST_F(FlagRefreshMarkTest, ANewMessageIsAFolderRowAboveTheCoveredRowid) {
  auto top = highest_message_rowid(store());
  ASSERT_TRUE(top);
  EXPECT_GT(*top, 0);
  for (const char* sql :
       {"INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "seen) VALUES ('a:a:INBOX:4', 'a', 'a:INBOX', 4, '', '', '', 0)",
        "INSERT OR REPLACE INTO messages (id, account_id, folder_id, uid, subject, from_name, "
        "from_addr, seen) VALUES ('a:a:INBOX:2', 'a', 'a:INBOX', 2, '', '', '', 1)"}) {
    SCOPED_TRACE(sql);
    auto before = folder_stored_since(store(), "a:INBOX", *top);
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);
    exec(sql);
    auto inbox = folder_stored_since(store(), "a:INBOX", *top);
    auto sent = folder_stored_since(store(), "a:Sent", *top);
    ASSERT_TRUE(inbox && sent);
    EXPECT_TRUE(*inbox);
    EXPECT_FALSE(*sent) << "another folder's new row is not this one's";
    top = highest_message_rowid(store());
    ASSERT_TRUE(top);
  }
  EXPECT_EQ(query_int("SELECT max(rowid) FROM messages"), *top);
  auto none = folder_stored_since(store(), "a:Nothing", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The check reads the rows stored since or the folder's index, as the
// folder's counter makes cheaper: both give the plain answer.
TEST_F(FlagRefreshMarkTest, TheRangeAndTheIndexGiveTheSameAnswer) {
  const std::int64_t top = query_int("SELECT max(rowid) FROM messages");
  for (int counted : {0, 1000000}) {
    exec(fmt::format("UPDATE folders SET total_count = {}", counted));
    for (std::int64_t covered : {std::int64_t{0}, top - 2, top - 1, top})
      for (const char* folder : {"a:INBOX", "a:Sent", "a:Nothing"}) {
        SCOPED_TRACE(fmt::format("{} counted {} covered {}", folder, counted, covered));
        auto stored = folder_stored_since(store(), folder, covered);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, query_int(fmt::format("SELECT EXISTS (SELECT 1 FROM messages WHERE "
                                                 "folder_id = '{}' AND rowid > {})",
                                                 folder, covered)) == 1);
      }
  }
}

// The rowid of a deleted top row is handed out again: every mark is lowered
// to the highest rowid left, so the row that takes it is still seen as new,
// in whichever folder it lands.
TEST_F(FlagRefreshMarkTest, ADeletedTopRowidReusedIsStillSeenAsNew) {
  struct Case {
    const char* what;
    const char* deleted;       // a message id
    const char* deleted_from;  // its folder
    bool at_top;               // given the highest rowid first
    const char* into;          // the new row's folder
  };
  const Case cases[] = {
      {"the top row of one folder, then a new row in the other", "a:a:Sent:3", "a:Sent", true,
       "a:INBOX"},
      {"the same the other way round", "a:a:INBOX:3", "a:INBOX", true, "a:Sent"},
      {"the top row of a folder, then a new row there", "a:a:INBOX:3", "a:INBOX", true, "a:INBOX"},
      {"a row below the top, then a new row in another folder", "a:a:Sent:1", "a:Sent", false,
       "a:INBOX"},
  };
  exec("DELETE FROM pending_ops");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("SAVEPOINT one_case");
    if (c.at_top)
      exec(fmt::format(
          "UPDATE messages SET rowid = (SELECT max(rowid) + 1 FROM messages) WHERE id = '{}'",
          c.deleted));
    const std::int64_t top = query_int("SELECT max(rowid) FROM messages");
    for (const char* folder : {"a:INBOX", "a:Sent"})
      ASSERT_TRUE(write_flag_refresh_mark(store(), folder, {7, 715194045007, top}));
    exec(fmt::format("DELETE FROM messages WHERE id = '{}'", c.deleted));
    exec(fmt::format(
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
        "seen) VALUES ('{0}:new', 'a', '{0}', 40, '', '', '', 0)",
        c.into));
    for (const char* folder : {"a:INBOX", "a:Sent"}) {
      SCOPED_TRACE(folder);
      auto mark = read_flag_refresh_mark(store(), folder);
      ASSERT_TRUE(mark);
      if (std::string_view(folder) == c.deleted_from) {
        EXPECT_FALSE(*mark) << "a delete from the folder forgets its mark";
        continue;
      }
      ASSERT_TRUE(*mark);
      EXPECT_LE((*mark)->covered_rowid, query_int("SELECT max(rowid) FROM messages"));
      auto stored = folder_stored_since(store(), folder, (*mark)->covered_rowid);
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, std::string_view(folder) == c.into);
    }
    exec("ROLLBACK TO one_case; RELEASE one_case");
  }
}

// A mark can cover a rowid whose row is gone while a higher one stands (the
// delete below the top left the highest rowid where it was). When that higher
// row goes too, the mark must still come down, or the next row stored takes
// a rowid the mark claims to cover.
TEST_F(FlagRefreshMarkTest, AMarkAboveAGoneRowComesDownWhenTheTopGoesToo) {
  exec("DELETE FROM pending_ops");
  add_folder(store(), "a:Trash", "a", "Trash");
  const std::int64_t covered = query_int("SELECT max(rowid) FROM messages");
  ASSERT_TRUE(write_flag_refresh_mark(store(), "a:INBOX", {7, 715194045007, covered}));
  add_message(store(), {.id = "a:a:Trash:1", .account = "a", .folder = "a:Trash", .uid = 1});
  exec(fmt::format("DELETE FROM messages WHERE rowid = {}", covered));  // Sent's top row
  exec("DELETE FROM messages WHERE id = 'a:a:Trash:1'");
  exec(
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
      "seen) VALUES ('a:a:INBOX:new', 'a', 'a:INBOX', 40, '', '', '', 0)");
  auto mark = read_flag_refresh_mark(store(), "a:INBOX");
  ASSERT_TRUE(mark && *mark);
  EXPECT_LE((*mark)->covered_rowid,
            query_int("SELECT max(rowid) FROM messages WHERE id <> 'a:a:INBOX:new'"));
  auto stored = folder_stored_since(store(), "a:INBOX", (*mark)->covered_rowid);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored) << "the new row took rowid "
                       << query_int("SELECT rowid FROM messages WHERE id = 'a:a:INBOX:new'");
}

TEST_F(FlagRefreshMarkTest, TheStoresFlagWritersForgetTheMark) {
  mark_both();
  ASSERT_TRUE(store_set_message_flags(store(), "a:a:INBOX:2", {.seen = true}));
  EXPECT_FALSE(held("a:INBOX"));
  mark_both();
  ASSERT_TRUE(store_resolve_pending_flag_op(store(), "op1"));
  EXPECT_FALSE(held("a:INBOX"));
  EXPECT_TRUE(held("a:Sent"));
}

TEST_F(FlagRefreshMarkTest, AnOlderStoreGetsTheTableAtOpening) {
  mark_both();
  exec("DROP TABLE flag_refresh_mark");
  for (const char* trigger : {"flag_refresh_mark_message_gone", "flag_refresh_mark_message_update",
                              "flag_refresh_mark_queue_delete", "flag_refresh_mark_queue_update",
                              "flag_refresh_mark_move_insert", "flag_refresh_mark_move_update",
                              "flag_refresh_mark_folder_delete", "flag_refresh_mark_folder_update"})
    exec(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flag_refresh_mark%'"),
            0);
  reopen();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flag_refresh_mark%'"),
            9);
  // Made empty: nothing is proven for the folders of the older store.
  EXPECT_FALSE(held("a:INBOX"));
  mark_both();
  exec("UPDATE messages SET seen=1 WHERE id='a:a:INBOX:1'");
  EXPECT_FALSE(held("a:INBOX"));
  EXPECT_TRUE(held("a:Sent"));
}

// The previous form kept each folder's own highest rowid, under a delete
// trigger that did not lower the other marks: its marks are dropped.
TEST_F(FlagRefreshMarkTest, TheEarlierRowidFormLosesItsMarksAtOpening) {
  exec("DROP TRIGGER flag_refresh_mark_message_gone");
  exec(
      "CREATE TRIGGER flag_refresh_mark_message_delete AFTER DELETE ON messages "
      "WHEN EXISTS (SELECT 1 FROM flag_refresh_mark WHERE folder_id = old.folder_id) "
      "BEGIN DELETE FROM flag_refresh_mark WHERE folder_id = old.folder_id; END");
  mark_both();
  reopen();
  EXPECT_FALSE(held("a:INBOX"));
  EXPECT_FALSE(held("a:Sent"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('flag_refresh_mark_message_delete', 'flag_refresh_mark_message_gone')"),
            1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'flag_refresh_mark%'"),
            9);
  // Marks written now are kept by a delete from another folder.
  mark_both();
  exec("DELETE FROM messages WHERE id='a:a:Sent:1'");
  EXPECT_TRUE(held("a:INBOX"));
  EXPECT_FALSE(held("a:Sent"));
}

// The delete trigger's form that looked at the marks on every delete was
// right, so its marks stay; only the trigger is made again.
TEST_F(FlagRefreshMarkTest, TheEveryDeleteTriggerIsMadeAgainAndItsMarksKept) {
  exec("DROP TRIGGER flag_refresh_mark_message_gone");
  exec(
      "CREATE TRIGGER flag_refresh_mark_message_gone AFTER DELETE ON messages "
      "WHEN EXISTS (SELECT 1 FROM flag_refresh_mark) "
      "BEGIN DELETE FROM flag_refresh_mark WHERE folder_id = old.folder_id; "
      "UPDATE flag_refresh_mark SET covered_rowid = coalesce((SELECT max(rowid) FROM messages), 0) "
      "WHERE covered_rowid > coalesce((SELECT max(rowid) FROM messages), 0); END");
  mark_both();
  reopen();
  EXPECT_TRUE(held("a:INBOX"));
  EXPECT_TRUE(held("a:Sent"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                      "'flag_refresh_mark_message_gone' AND sql LIKE '%old.rowid >%'"),
            1);
}

}  // namespace
}  // namespace kiv::store
