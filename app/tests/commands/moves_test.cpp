// Marking and moving in process over a real store file: the validation
// texts, which ids are skipped and counted, the queued row per message and
// the folder counters; the refusals of a move before any server work.
#include "app/commands/moves.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/tests/commands/store_state.h"
#include "base/digest.h"

namespace kiv::app {
namespace {

using Ids = std::vector<std::string>;

// Runs mail_mark against one account's inbox and reads the effects back with SQL. The tests of
// this class share the starting rows, so changing a flag or a counter here shifts numbers expected
// further down.
class MarkCommand : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    // The stored counters agree with the rows: uids 1 to 4 are unseen and uid 5 is seen, hence 4
    // unread of 5. Only uid 1 has the draft flag and a raw body, which lets the payload checks
    // tell a copied value from a default.
    exec(
        "INSERT INTO folders (id, account_id, name, path, uid_validity, unread_count, total_count)"
        " VALUES ('a:INBOX','a','INBOX','INBOX',9,4,5),"
        // A folder row of another account: the message below has none of its own.
        " ('a:Gone','b','Gone','Gone',9,0,0);"
        "INSERT INTO messages (id, account_id, folder_id, uid, seen, draft, raw) VALUES "
        "('a:INBOX:1','a','a:INBOX',1,0,1,CAST('raw one' AS BLOB)),"
        "('a:INBOX:2','a','a:INBOX',2,0,0,NULL),"
        "('a:INBOX:3','a','a:INBOX',3,0,0,NULL),"
        "('a:INBOX:4','a','a:INBOX',4,0,0,NULL),"
        "('a:INBOX:5','a','a:INBOX',5,1,0,NULL),"
        "('a:Gone:1','a','a:Gone',6,0,0,NULL);");
  }
  // Joins column 0 of the rows with "|": rows 1 and 2 give "1|2", and no rows give an empty
  // string. The store lock is released on return, so the next command can take it.
  std::string query(const std::string& sql) {
    auto guard = state_->store.lock();
    auto stmt = store::prepare(**guard, sql);
    EXPECT_TRUE(stmt) << sql;
    std::string out;
    while (stmt) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << sql;
      // A failed step and the end of the rows both leave the loop; the failure has already been
      // reported by the check above.
      if (!row || !*row) break;
      if (!out.empty()) out += "|";
      // Any column type, as SQLite renders it.
      const unsigned char* text = sqlite3_column_text(stmt->raw(), 0);
      // SQLite returns a null pointer for an SQL NULL. The text pointer is valid only until the
      // next step, so the bytes are copied at once.
      out += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    return out;
  }
  // An absent flag is one the caller does not ask to change, while false asks to clear it. With
  // all three absent there is nothing to do, and the command refuses.
  Envelope mark(Ids ids, std::optional<bool> seen, std::optional<bool> flagged = {},
                std::optional<bool> deleted = {}) {
    return run(commands::mail_mark(*state_, std::move(ids), seen, flagged, deleted));
  }
};

TEST_F(MarkCommand, ValidationInOrder) {
  // The second case breaks two rules, 1001 ids and no flag, and must report the limit: the size
  // check comes before the flag check.
  struct Case {
    Ids ids;
    std::optional<bool> seen;
    std::string message;
  } cases[] = {
      {{}, true, "message_ids 不能为空"},
      {Ids(1001, "a:INBOX:1"), std::nullopt, "单次上限 1000"},
      {{"a:INBOX:1"}, std::nullopt, "无可执行的标记操作"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mark(c.ids, c.seen).error(), AppError("INVALID_ARGUMENT", c.message)) << c.message;
  }
  // Exactly 1000 ids is still accepted. They all name one message, so the count is 1000 while the
  // queue holds a single row.
  EXPECT_EQ(mark(Ids(1000, "a:INBOX:2"), true).data(), 1000);
  EXPECT_EQ(query("SELECT COUNT(*) FROM pending_ops"), "1");
}

TEST_F(MarkCommand, SkipsCountsAndQueuesTheWholeFlagSet) {
  // The recorded uid_validity 9 equals that of the folder, so uid 4 counts as moved and has to
  // stay untouched.
  exec(
      "INSERT INTO confirmed_message_moves (message_pk, uid_validity, confirmed_at) VALUES "
      "('a:INBOX:4', 9, 0)");
  // Unknown, moved and folder-less messages are skipped and not counted;
  // a duplicate counts twice.
  EXPECT_EQ(mark({"a:INBOX:1", "nobody", "a:INBOX:4", "a:Gone:1", "a:INBOX:1"}, true).data(), 2);
  // Only seen was asked for, yet the payload carries all four flags, with draft taken from the
  // stored row. The hash covers the raw body; uid 2 further down has none and gets null.
  EXPECT_EQ(
      query("SELECT payload FROM pending_ops"),
      R"({"uidValidity":9,"flags":{"seen":true,"flagged":false,"deleted":false,"draft":true},)"
      R"("rawSha256":")" +
          digest::sha256_hex("raw one") + R"("})");
  // The four columns run together: account "a", folder "a:INBOX", uid 1 and the kind.
  EXPECT_EQ(query("SELECT account_id || folder_id || uid || kind FROM pending_ops"),
            "aa:INBOX1set_flags_v1");
  EXPECT_EQ(query("SELECT seen FROM messages WHERE id='a:INBOX:4'"), "0");
  // Unread drops from 4 to 3, not to 2, although uid 1 was listed twice: the second pass finds it
  // already seen. The total stays at 5.
  EXPECT_EQ(query("SELECT unread_count || '/' || total_count FROM folders WHERE id='a:INBOX'"),
            "3/5");

  // Deleting an unseen message lowers both counters, restoring raises them.
  EXPECT_EQ(mark({"a:INBOX:2"}, std::nullopt, std::nullopt, true).data(), 1);
  EXPECT_EQ(query("SELECT unread_count || '/' || total_count FROM folders WHERE id='a:INBOX'"),
            "2/4");
  EXPECT_EQ(
      query("SELECT payload FROM pending_ops WHERE uid=2"),
      R"({"uidValidity":9,"flags":{"seen":false,"flagged":false,"deleted":true,"draft":false},)"
      R"("rawSha256":null})");
  EXPECT_EQ(mark({"a:INBOX:2"}, std::nullopt, std::nullopt, false).data(), 1);
  EXPECT_EQ(query("SELECT unread_count || '/' || total_count FROM folders WHERE id='a:INBOX'"),
            "3/5");
  // Delete and restore were two calls for uid 2, and still one queued row remains for it.
  EXPECT_EQ(query("SELECT COUNT(*) FROM pending_ops WHERE uid=2"), "1");
  EXPECT_EQ(query("SELECT draft FROM messages WHERE id='a:INBOX:1'"), "1");
}

TEST_F(MarkCommand, AStorageFailureStopsTheBatchAtThatMessage) {
  // The trigger makes the third update of the batch fail. Uids 1 and 2 keep their flag and their
  // queued rows, so work done before the failure is not rolled back; 4 and 5 are not reached.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id='a:INBOX:3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(
      mark({"a:INBOX:1", "a:INBOX:2", "a:INBOX:3", "a:INBOX:4", "a:INBOX:5"}, std::nullopt, true)
          .error(),
      AppError("STORAGE", "操作失败：请稍后重试。"));
  EXPECT_EQ(query("SELECT uid FROM pending_ops ORDER BY uid"), "1|2");
  EXPECT_EQ(query("SELECT id FROM messages WHERE flagged=1 ORDER BY id"), "a:INBOX:1|a:INBOX:2");

  // A poisoned store refuses its lock, which is reported as INTERNAL rather than STORAGE, though
  // the text is the same.
  state_->store.poison();
  EXPECT_EQ(mark({"a:INBOX:1"}, true).error(), AppError("INTERNAL", "操作失败：请稍后重试。"));
}

// Messages of account "a" in INBOX, Trash and Archive, one whose folder row
// belongs to account "b", and one of "b", which is disabled.
class MoveCommand : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    exec(
        "UPDATE accounts SET disabled=1 WHERE id='b';"
        "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity) VALUES "
        "('a:INBOX','a','INBOX','INBOX','inbox',9), ('a:Trash','a','Trash','Trash','trash',9),"
        "('a:Archive','a','Archive','Archive','archive',9), ('b:INBOX','b','INBOX','INBOX',"
        "'inbox',9),"
        // A folder row of another account: the message below has none of its own.
        " ('a:Lost','b','Lost','Lost',NULL,9);"
        "INSERT INTO messages (id, account_id, folder_id, uid, deleted) VALUES "
        "('a:INBOX:1','a','a:INBOX',1,0), ('a:INBOX:2','a','a:INBOX',2,0),"
        "('a:INBOX:3','a','a:INBOX',3,1), ('a:Trash:1','a','a:Trash',1,0),"
        "('a:Archive:1','a','a:Archive',1,0), ('b:INBOX:1','b','b:INBOX',1,0),"
        "('a:Lost:1','a','a:Lost',1,0);");
  }
  // Only "trash" maps to 0; any other string becomes 1, so a mistyped destination would silently
  // run as "inbox".
  Envelope move(Ids ids, std::string_view destination) {
    MoveDestination where{destination == "trash" ? 0u : 1u};
    return run(commands::mail_move(*state_, std::move(ids), where));
  }
};

TEST_F(MoveCommand, RefusalsBeforeAnyServerWork) {
  const std::string one_folder = "请选择同一文件夹内的邮件。";
  const std::string direction = "请在垃圾箱选择还原；此操作不会永久删除邮件。";
  // The table also fixes precedence. No id found gives NOT_FOUND, but one found out of two gives
  // the one-folder text. Uid 3 is marked deleted and so counts as not found, which makes its pair
  // fail in the same way.
  struct Case {
    Ids ids;
    std::string_view destination;
    AppError expected;
  } cases[] = {
      {{}, "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {Ids(1001, "a:INBOX:1"), "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {{"a:INBOX:1", "a:INBOX:1"}, "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {{"nobody", "nothing"}, "trash", AppError("NOT_FOUND", "邮件已变更，请刷新后重试。")},
      {{"a:INBOX:1", "nobody"}, "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {{"a:INBOX:1", "a:Trash:1"}, "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {{"a:INBOX:1", "a:INBOX:3"}, "trash", AppError("INVALID_ARGUMENT", one_folder)},
      {{"b:INBOX:1"}, "trash", AppError("NOT_FOUND", "邮箱不可用。")},
      {{"a:Lost:1"}, "trash", AppError("NOT_FOUND", "文件夹不可用。")},
      {{"a:Trash:1"}, "trash", AppError("INVALID_ARGUMENT", direction)},
      {{"a:INBOX:1"}, "inbox", AppError("INVALID_ARGUMENT", direction)},
      {{"a:Archive:1"}, "inbox", AppError("INVALID_ARGUMENT", direction)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(move(c.ids, c.destination).error(), c.expected)
        << (c.ids.empty() ? "" : c.ids.front()) << " " << c.destination;
  }
  // The name and path still say Trash, but the target is looked up by special_use, so clearing
  // that column leaves no destination.
  exec("UPDATE folders SET special_use=NULL WHERE id='a:Trash'");
  EXPECT_EQ(move({"a:INBOX:1"}, "trash").error(),
            AppError("NOT_FOUND", "服务器没有目标文件夹，邮件已保留。"));
  state_->store.poison();
  EXPECT_EQ(move({"a:INBOX:1"}, "trash").error(), AppError("INTERNAL", "内部存储忙，请重试"));
}

}  // namespace
}  // namespace kiv::app
