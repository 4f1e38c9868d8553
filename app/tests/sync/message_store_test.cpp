/*
 * Tests how fetched mail and server flags end up in the SQLite store. Raw messages are prepared,
 * then written in windows that commit or roll back as one; finish_folder then records the last
 * seen UID, and apply_flag_refresh brings stored flags and folder counters in line with a server
 * report. The tests read the tables back with plain SQL, including the search index and the
 * connection's synchronous setting. The refresh is also compared with a simple row-by-row version
 * on a copy of the same store, so a change to its rules has to be made in both.
 */
#include "app/sync/message_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "lib/mail-core/tests/store/fixture.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/local_removals.h"
#include "mail-core/store/pending_ops.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app::sync {
namespace {

using store::testing::StoreTest;

constexpr std::string_view kAccount = "acct";
// The folder id already starts with the account id, which is why local message ids carry the
// account twice, as in acct:acct:INBOX:7.
constexpr std::string_view kFolder = "acct:INBOX";

// Builds a message with neither To nor Message-ID, which the tests of missing headers rely on.
// Extra headers must bring their own line ends, since they are pasted in as they are.
std::string message_text(std::string_view subject, std::string_view extra_headers = "",
                         std::string_view body = "Hello there\r\n") {
  std::string raw = "From: Alice <alice@example.test>\r\n";
  raw += extra_headers;
  raw += "Subject: " + std::string(subject) + "\r\n";
  raw += "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n";
  raw += body;
  return raw;
}

imap::FetchedMessage fetched(std::uint32_t uid, std::string raw, mail::MessageFlags flags = {}) {
  return imap::FetchedMessage{std::move(raw), flags, uid};
}

class MessageStore : public StoreTest {
 protected:
  // The base class goes first because the two calls after it use store(). The random comparison
  // test calls this again in each round and counts on getting an empty store.
  void SetUp() override {
    StoreTest::SetUp();
    store::testing::add_account(store(), kAccount);
    store::testing::add_folder(store(), kFolder, kAccount, "INBOX", "inbox");
  }

  // Returns true when the UID was new and false when an existing row was updated. An error also
  // gives false but fails the test first, so EXPECT_FALSE around this cannot mistake an error for
  // an update.
  bool store_one(std::uint32_t uid, std::string raw, mail::MessageFlags flags = {}) {
    auto first =
        store_fetched_message(store(), kAccount, kFolder, fetched(uid, std::move(raw), flags));
    EXPECT_TRUE(first) << mail::format_mail_error(first.error());
    return first.value_or(false);
  }

  // Reads the first column of the first row. SQL NULL comes back as "<null>", which lets a test
  // tell a missing value from an empty string.
  std::string query_text(std::string_view sql) {
    auto stmt = store::prepare(store(), sql);
    EXPECT_TRUE(stmt);
    auto v = store::first_row(*stmt, [](store::Statement& r) {
      return r.is_null(0) ? std::string("<null>") : r.text(0);
    });
    // Two layers are checked: the outer one is empty when the query failed, the inner one when it
    // gave no row.
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : "";
  }
};

TEST_F(MessageStore, ANewMessageGetsItsRowRecipientsAttachmentsAndIndexEntry) {
  std::string raw =
      "From: Alice <alice@example.test>\r\nTo:  bob@example.test \r\nSubject: Report\r\n"
      "Message-ID: <m1@example.test>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "body words\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=a.pdf\r\n\r\nAAAA\r\n--b\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=b.txt\r\n\r\nxx\r\n"
      "--b--\r\n";
  EXPECT_TRUE(store_one(7, raw, {.seen = true}));
  const std::string id = "acct:acct:INBOX:7";
  EXPECT_EQ(message_local_id(kAccount, kFolder, 7), id);
  // The header has spaces on both sides of the address; the stored value has none.
  EXPECT_EQ(query_text("SELECT to_addr FROM messages"), "bob@example.test");
  // The angle brackets of the header are not stored.
  EXPECT_EQ(query_text("SELECT message_id FROM messages"), "m1@example.test");
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT size FROM messages"), static_cast<std::int64_t>(raw.size()));
  EXPECT_EQ(query_int("SELECT has_attachments FROM messages"), 1);
  // Attachments are numbered from 0 in message order, and the text body takes no number. b.txt
  // counts although it is text/plain, because its disposition says attachment. The inner query
  // sorts first, so the joined text has a fixed order.
  EXPECT_EQ(
      query_text("SELECT group_concat(id, ' ') FROM (SELECT id FROM attachments ORDER BY id)"),
      id + "#0 " + id + "#1");
  EXPECT_EQ(query_text("SELECT filename FROM attachments WHERE id LIKE '%#1'"), "b.txt");
  EXPECT_EQ(query_int("SELECT fts_rowid FROM fts_index"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'words'"), 1);
}

// The second store of UID 3 replaces the subject and turns seen on. The server's deleted is not
// taken over, and flagged stays set although this report lacks it.
TEST_F(MessageStore, AStoredUidIsUpdatedAndOnlySeenFollowsTheServer) {
  EXPECT_TRUE(store_one(3, message_text("One"), {.flagged = true}));
  EXPECT_FALSE(store_one(3, message_text("Two"), {.seen = true, .deleted = true}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(query_text("SELECT subject FROM messages"), "Two");
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT flagged FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT deleted FROM messages"), 0);
  // Storing again must not leave a second index entry, or a search could find the message twice.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 1);
}

// While a flag change waits in pending_ops, the local seen flag is newer than the server's, so
// storing the message again must not overwrite it.
TEST_F(MessageStore, AQueuedFlagChangeKeepsTheLocalSeenFlag) {
  EXPECT_TRUE(store_one(3, message_text("One")));
  ASSERT_TRUE(
      store::store_queue_pending_op(store(), kAccount, kFolder, 3, store::kSetFlagsOpKind, "{}"));
  EXPECT_FALSE(store_one(3, message_text("One"), {.seen = true}));
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 0);
}

TEST_F(MessageStore, AnUnparsableMessageIsStoredWithEmptyTextsAndNoIndexEntry) {
  EXPECT_TRUE(store_one(4, ""));
  // In SQL, joining NULL to a text gives NULL, so the result "||" proves that the three columns
  // are empty strings and not NULL. The date, in contrast, is NULL.
  EXPECT_EQ(query_text("SELECT subject || '|' || from_addr || '|' || message_id FROM messages"),
            "||");
  EXPECT_EQ(query_text("SELECT date FROM messages"), "<null>");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 0);
}

TEST_F(MessageStore, NoToHeaderKeepsToAddrNullAndLongSubjectsAreCutInTheIndex) {
  // The index keeps 1000 characters of the subject: 996 letters plus " abc" fill them exactly, so
  // tailword is the first word left out.
  std::string subject = std::string(996, 'a') + " abc tailword";
  EXPECT_TRUE(store_one(5, message_text(subject)));
  EXPECT_EQ(query_text("SELECT to_addr FROM messages"), "<null>");
  // A missing Message-ID is stored as an empty string, unlike a missing To, which is NULL.
  EXPECT_EQ(query_text("SELECT message_id FROM messages"), "");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'tailword'"), 0);
  EXPECT_EQ(query_int("SELECT length(subject) FROM fts"), 1000);
}

TEST_F(MessageStore, AWindowCommitsTogetherAndRollsBackTogether) {
  std::vector<PreparedMessage> window;
  // Preparing takes no store, so this work happens before the window's transaction.
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    window.push_back(prepare_fetched_message(kAccount, kFolder, fetched(uid, message_text("W"))));
  // The callback gets the message's position in the window and whether it was new; only the number
  // of calls is checked here.
  std::vector<std::pair<std::size_t, bool>> seen;
  ASSERT_TRUE(store_message_window(
      store(), window, [&](std::size_t i, bool first) { seen.emplace_back(i, first); }));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 3);

  // A message of another account's missing folder breaks the foreign key:
  // nothing of its window stays.
  std::vector<PreparedMessage> broken;
  // UID 10 is valid by itself, so its absence afterwards shows the rollback and not a refused
  // insert.
  broken.push_back(prepare_fetched_message(kAccount, kFolder, fetched(10, message_text("X"))));
  broken.push_back(
      prepare_fetched_message(kAccount, "acct:Nowhere", fetched(11, message_text("Y"))));
  EXPECT_FALSE(store_message_window(store(), broken, {}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 3);
}

// A window commits without waiting for the disk (the folder's last seen
// UID has not moved, so a lost window is fetched again); the connection's
// own setting is back afterwards, also when the window fails.
TEST_F(MessageStore, AWindowCommitsUnsyncedAndLeavesTheSyncSettingAsItWas) {
  // Shared by the calls of window_of, so each window carries a UID not used before.
  std::uint32_t uid = 0;
  auto window_of = [&](std::string_view folder) {
    std::vector<PreparedMessage> window;
    window.push_back(prepare_fetched_message(kAccount, folder, fetched(++uid, message_text("U"))));
    return window;
  };
  // In SQLite 1 is NORMAL, 2 is FULL and 3 is EXTRA. Levels 2 and 3 must drop to 1 inside the
  // window and come back; level 1 stays as it is.
  for (int level : {2, 3, 1}) {
    exec("PRAGMA synchronous=" + std::to_string(level));
    // No level has this value, so it would show that the hook never ran.
    std::int64_t during = -1;
    ASSERT_TRUE(store_message_window(store(), window_of(kFolder), {},
                                     [&] { during = query_int("PRAGMA synchronous"); }));
    EXPECT_EQ(during, std::min(level, 1));
    EXPECT_EQ(query_int("PRAGMA synchronous"), level);
  }
  exec("PRAGMA synchronous=2");
  EXPECT_FALSE(store_message_window(store(), window_of("acct:Nowhere"), {}));
  EXPECT_EQ(query_int("PRAGMA synchronous"), 2);
  // The three windows of the loop stored one message each; the failed one added none.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(MessageStore, FlagRefreshFollowsTheServerMarksMissingOnesDeletedAndSparesQueuedOnes) {
  for (std::uint32_t uid = 1; uid <= 3; ++uid) EXPECT_TRUE(store_one(uid, message_text("F")));
  ASSERT_TRUE(finish_folder(store(), kFolder, 3));
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 3);
  ASSERT_TRUE(
      store::store_queue_pending_op(store(), kAccount, kFolder, 3, store::kSetFlagsOpKind, "{}"));
  // The three UIDs take the three paths: 1 is reported as seen, 2 is asked for but not reported,
  // and 3 is reported but has a queued change.
  std::vector<std::uint32_t> uids{1, 2, 3};
  std::vector<imap::UidFlags> reported{{1, {.seen = true}}, {3, {.seen = true}}};
  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE uid=1"), 1);
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE uid=2"), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE uid=3"), 0);
  // Deleted rows leave both counters: UIDs 1 and 3 remain, and only 3 is unread.
  EXPECT_EQ(query_int("SELECT total_count FROM folders"), 2);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 1);

  // The last seen UID may lie above the highest stored one. The counters do not move, so those
  // left by the refresh agree with what finish_folder leaves.
  ASSERT_TRUE(finish_folder(store(), kFolder, 40));
  EXPECT_EQ(query_int("SELECT last_seen_uid FROM folders"), 40);
  EXPECT_EQ(query_int("SELECT total_count FROM folders"), 2);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 1);
}

// The refresh as a plain per-UID walk: every row found is written with the
// server's flags (or its own with deleted set when unreported).
void reference_flag_refresh(const store::MailStore& store, std::string_view folder_id,
                            std::span<const std::uint32_t> uids,
                            std::span<const imap::UidFlags> reported) {
  auto tx = store::Transaction::begin(store, "BEGIN DEFERRED");
  ASSERT_TRUE(tx);
  for (std::uint32_t uid : uids) {
    // A queued change protects a row only when account, folder, UID and kind all match. Those rows
    // are left out here, so the loop treats them like UIDs that were never stored.
    auto find = store::prepare(
        store,
        "SELECT m.id FROM messages m WHERE m.folder_id=?1 AND m.uid=?2 AND NOT EXISTS (SELECT 1 "
        "FROM pending_ops p WHERE p.account_id=m.account_id AND p.folder_id=m.folder_id AND "
        "p.uid=m.uid AND p.kind=?3)");
    ASSERT_TRUE(find);
    find->bind_text(1, folder_id).bind_int(2, uid).bind_text(3, store::kSetFlagsOpKind);
    auto id = store::first_row(*find, [](store::Statement& r) { return r.text(0); });
    ASSERT_TRUE(id);
    if (!*id) continue;
    // When a UID is reported twice, the first entry wins, and the refresh must choose the same
    // one.
    auto server = std::find_if(reported.begin(), reported.end(),
                               [uid](const imap::UidFlags& f) { return f.uid == uid; });
    mail::MessageFlags wanted;
    if (server != reported.end()) {
      wanted = server->flags;
    } else {
      auto stored = store::store_get_message_flags(store, **id);
      ASSERT_TRUE(stored && *stored);
      wanted = **stored;
      wanted.deleted = true;
    }
    // The walk has no rule of its own for moves, local removals or counters; it relies on this
    // write for them.
    ASSERT_TRUE(store::store_set_message_flags(store, **id, wanted));
  }
  ASSERT_TRUE(tx->commit());
}

// Gives the flags and counters as one text to compare. Each message is uid:seen flagged deleted
// draft as digits, then come unread/total: "1:0010 3:0000 | 1/1" is a deleted message 1 and an
// unread message 3. At least one message must exist, since group_concat over no rows is NULL and
// makes the whole text NULL.
std::string flag_state(const store::MailStore& store) {
  auto stmt = store::prepare(
      store,
      "SELECT (SELECT group_concat(uid || ':' || seen || flagged || deleted || draft, ' ') FROM "
      "(SELECT * FROM messages ORDER BY uid)) || ' | ' || unread_count || '/' || total_count FROM "
      "folders WHERE id='acct:INBOX'");
  EXPECT_TRUE(stmt);
  auto v = store::first_row(*stmt, [](store::Statement& r) { return r.text(0); });
  EXPECT_TRUE(v && *v);
  return v && *v ? **v : "";
}

TEST_F(MessageStore, FlagRefreshWritesOnlyTheRowsWhoseFlagsChanged) {
  std::vector<std::uint32_t> uids;
  std::vector<imap::UidFlags> reported;
  for (std::uint32_t uid = 1; uid <= 120; ++uid) {
    // Even UIDs are seen and multiples of 5 are flagged. The report repeats the stored flags, so a
    // first refresh has nothing to change but the confirmed moves set up below.
    mail::MessageFlags flags{.seen = uid % 2 == 0, .flagged = uid % 5 == 0};
    EXPECT_TRUE(store_one(uid, message_text("F"), flags));
    uids.push_back(uid);
    reported.push_back({uid, flags});
  }
  ASSERT_TRUE(finish_folder(store(), kFolder, 120));
  // A confirmed move forces deleted: a row still undeleted is written once,
  // one already deleted is not.
  exec(
      "UPDATE messages SET deleted=1 WHERE uid=50;"
      "INSERT INTO confirmed_message_moves(message_pk, uid_validity, confirmed_at) SELECT id, "
      "(SELECT uid_validity FROM folders WHERE id='acct:INBOX'), 0 FROM messages WHERE uid IN "
      "(40, 50)");
  // Counts the message rows each refresh writes.
  exec(
      "CREATE TEMP TABLE written(uid INTEGER); CREATE TEMP TRIGGER count_written AFTER UPDATE "
      "ON main.messages BEGIN INSERT INTO written VALUES (new.uid); END;");
  const std::string before = flag_state(store());

  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  // The server reports both 40 and 50 as not deleted, but their moves hold them deleted; 50
  // already is, so only 40 is written.
  EXPECT_EQ(query_text("SELECT group_concat(uid) FROM written"), "40");
  exec("DELETE FROM written");
  // The trigger fires even for an UPDATE that sets the same values, so an empty table means that
  // no row was touched at all.
  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM written"), 0) << "nothing changed, nothing written";

  // N changed on the server, one gone from it: N+1 rows.
  for (std::uint32_t uid : {3u, 7u, 8u, 64u, 99u}) reported[uid - 1].flags.seen ^= true;
  // Entry uid - 1 belongs to uid only while the list is whole, so these edits must come before the
  // erase, which shifts the entries after 77.
  reported[110 - 1].flags.flagged ^= true;
  reported.erase(reported.begin() + (77 - 1));
  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  // Six changed rows and the unreported 77, which is now marked deleted.
  EXPECT_EQ(query_text("SELECT group_concat(uid) FROM (SELECT uid FROM written ORDER BY uid)"),
            "3,7,8,64,77,99,110");
  EXPECT_NE(flag_state(store()), before);
}

// A message removed here only stays deleted whatever the server reports,
// while the rest of its flags follow the server; a removal made under
// another UIDVALIDITY of the folder holds nothing.
TEST_F(MessageStore, ALocalRemovalOutlastsTheFlagRefresh) {
  std::vector<std::uint32_t> uids;
  std::vector<imap::UidFlags> reported;
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    EXPECT_TRUE(store_one(uid, message_text("L")));
    uids.push_back(uid);
    reported.push_back({uid, {}});
  }
  ASSERT_TRUE(finish_folder(store(), kFolder, 4));
  for (std::uint32_t uid : {1u, 2u}) {
    const std::string id = message_local_id(kAccount, kFolder, uid);
    ASSERT_TRUE(store::store_record_local_removal(store(), id));
    ASSERT_TRUE(store::store_set_message_flags(store(), id, {.deleted = true}));
  }
  // Moves only the removal of UID 2 to another UIDVALIDITY; its deleted flag stays set until the
  // refresh.
  exec("UPDATE local_removals SET uid_validity=uid_validity+1 WHERE message_pk LIKE '%:2'");
  EXPECT_EQ(flag_state(store()), "1:0010 2:0010 3:0000 4:0000 | 2/2");

  reported[0].flags = {.seen = true, .flagged = true};
  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  // UID 1 takes seen and flagged from the server but stays deleted. UID 2 is undeleted as the
  // server says and counts again, so unread and total go from 2 to 3.
  EXPECT_EQ(flag_state(store()), "1:1110 2:0000 3:0000 4:0000 | 3/3");
  // A write of its own flags keeps it deleted too.
  ASSERT_TRUE(store::store_set_message_flags(store(), message_local_id(kAccount, kFolder, 1), {}));
  EXPECT_EQ(flag_state(store()), "1:0010 2:0000 3:0000 4:0000 | 3/3");
}

// Same starting store, same batch: the refresh and the per-UID walk leave
// the same flags and counters, over seeded random states, reports with
// missing and repeated UIDs (shuffled, or sorted by UID as the pass hands
// them over), stored rows the batch does not ask for, counters already
// off (so their floor at 0 is met), queued changes (and changes that do not
// count: another account's, another kind), confirmed moves and local
// removals (those of another UIDVALIDITY count for nothing).
TEST_F(MessageStore, FlagRefreshMatchesThePerUidWalk) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(40);
  // True once in `in` draws on average, so coin(10) skips about a tenth of the UIDs.
  auto coin = [&random](int in) { return static_cast<int>(random() % in) == 0; };
  auto flags = [&] { return mail::MessageFlags{coin(2), coin(3), coin(6), coin(8)}; };
  for (int round = 0; round < 8; ++round) {
    SetUp();
    std::vector<std::uint32_t> uids;
    std::vector<imap::UidFlags> reported;
    for (std::uint32_t uid = 1; uid <= 128; ++uid) {
      if (coin(10)) continue;  // never stored
      EXPECT_TRUE(store_one(uid, message_text("R"), flags()));
      // The row stays in the store but is in neither list, so the refresh must leave it alone.
      if (coin(15)) continue;  // stored, not in this batch
      uids.push_back(uid);
      if (coin(12)) {
        ASSERT_TRUE(store::store_queue_pending_op(store(), kAccount, kFolder, uid,
                                                  store::kSetFlagsOpKind, "{}"));
      }
      // Another account's change under the same folder id and UID, or a
      // change of another kind, protects nothing.
      if (coin(8)) {
        ASSERT_TRUE(store::store_queue_pending_op(store(), "other", kFolder, uid,
                                                  store::kSetFlagsOpKind, "{}"));
      }
      if (coin(8)) {
        ASSERT_TRUE(
            store::store_queue_pending_op(store(), kAccount, kFolder, uid, "move_v1", "{}"));
      }
      if (coin(6)) continue;  // gone from the server
      reported.push_back({uid, flags()});
      // The repeated entry draws its own flags, so the two versions differ if they pick different
      // entries.
      if (coin(20)) reported.push_back({uid, flags()});
    }
    uids.push_back(200);  // asked for, never stored
    std::shuffle(reported.begin(), reported.end(), random);
    if (round % 2 == 1) {
      // A stable sort keeps repeated UIDs in their shuffled order, so which entry comes first is
      // not changed by sorting.
      std::stable_sort(
          reported.begin(), reported.end(),
          [](const imap::UidFlags& a, const imap::UidFlags& b) { return a.uid < b.uid; });
    }
    ASSERT_TRUE(finish_folder(store(), kFolder, 128));
    // Rounds 3 and 7 start with counters that are too low, so subtracting from them can reach the
    // floor.
    if (round % 4 == 3) exec("UPDATE folders SET total_count=2, unread_count=1");
    // Of the multiples of 9, only even UIDs get the folder's UIDVALIDITY: the move of 18 counts,
    // that of 9 does not.
    exec(
        "INSERT INTO confirmed_message_moves(message_pk, uid_validity, confirmed_at) SELECT id, "
        "CASE WHEN uid % 2 = 0 THEN (SELECT uid_validity FROM folders WHERE id='acct:INBOX') "
        "ELSE 999 END, 0 FROM messages WHERE uid % 9 = 0");
    // Of the multiples of 7, only those also divisible by 3 count: the removal of 21 holds, those
    // of 7 and 14 do not.
    exec(
        "INSERT INTO local_removals(message_pk, uid_validity, removed_at) SELECT id, "
        "CASE WHEN uid % 3 = 0 THEN (SELECT uid_validity FROM folders WHERE id='acct:INBOX') "
        "ELSE 998 END, 0 FROM messages WHERE uid % 7 = 0");

    auto copy_dir = kiv::testing::TempDir::create("kiv-store-copy");
    ASSERT_TRUE(copy_dir);
    const auto copy_file = copy_dir->path() / std::string(store::kStoreFileName);
    // The copy is made after the last change to the setup and before either refresh, so both
    // versions start from the same rows. SQLite refuses VACUUM inside a transaction, so none may
    // be open here.
    exec("VACUUM INTO '" + copy_file.string() + "'");
    auto copy = store::open_and_migrate_store(copy_dir->path().string());
    ASSERT_TRUE(copy);

    ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
    reference_flag_refresh(*copy, kFolder, uids, reported);
    EXPECT_EQ(flag_state(store()), flag_state(*copy)) << "round " << round;
  }
}

// The batches' commits skip the wait for the disk (the server holds what
// they write); the connection's own setting is back afterwards, also when a
// batch fails.
TEST_F(MessageStore, FlagRefreshLeavesTheConnectionsSyncSettingAsItWas) {
  for (std::uint32_t uid = 1; uid <= 3; ++uid) EXPECT_TRUE(store_one(uid, message_text("S")));
  const std::vector<std::uint32_t> uids{1, 2, 3};
  const std::vector<imap::UidFlags> reported{{1, {.seen = true}}};
  for (int level : {2, 3, 1}) {
    exec("PRAGMA synchronous=" + std::to_string(level));
    ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
    EXPECT_EQ(query_int("PRAGMA synchronous"), level);
  }
  exec("PRAGMA synchronous=2");
  // SQLite does not nest BEGIN, which gives a failure without damaging any data.
  exec("BEGIN");  // the batch's own BEGIN then fails
  EXPECT_FALSE(apply_flag_refresh(store(), kFolder, uids, reported));
  exec("ROLLBACK");
  EXPECT_EQ(query_int("PRAGMA synchronous"), 2);
  // These flags come from the successful refreshes in the loop; the ROLLBACK only ended the
  // transaction opened by the test.
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE uid=1"), 1);
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE uid=2"), 1);
}

}  // namespace
}  // namespace kiv::app::sync
