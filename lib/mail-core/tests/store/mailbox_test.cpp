// Folder order and counters, message summaries and lookups, flags with the
// counters following, and the unread page.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/messages.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using mail::MessageFlags;
using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// Checks the store's folder and message functions by building rows through the fixture helpers or
// raw SQL and reading them back. The test classes build on each other: this one creates the
// account, and those derived from it add a bulk fill for paging, a standing folder f, and a reader
// for the folder's two counters. Each SetUp calls its base first, since folders need the account
// and messages need the folder. Raw SQL plants values that are out of range or of the wrong type,
// to pin down which are adjusted, which are skipped and which are refused. Flag changes go through
// one store function that has to keep the message row and the folder counters in step.
class Folders : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "acc");
  }
  std::vector<std::string> paths(std::string_view account = "acc") {
    auto folders = store_list_folders(store(), account);
    // An empty list is also a valid answer, so a store error has to be recorded here or a test
    // expecting no folders would pass on it.
    EXPECT_TRUE(folders) << format_mail_error(folders.error());
    std::vector<std::string> out;
    if (folders) {
      for (const auto& f : *folders) out.push_back(f.path);
    }
    return out;
  }
};

TEST_F(Folders, SpecialUseOrderThenPath) {
  EXPECT_TRUE(paths().empty());
  // An unknown account gives an empty list, just like an account without folders.
  EXPECT_TRUE(paths("nobody").empty());
  // Ids and insertion order both differ from the expected order, so neither can produce it by
  // accident.
  add_folder(store(), "1", "acc", "Work");
  add_folder(store(), "2", "acc", "Sent", "sent");
  add_folder(store(), "3", "acc", "Archive", "archive");
  add_folder(store(), "4", "acc", "INBOX", "inbox");
  add_folder(store(), "5", "acc", "Alpha");
  add_folder(store(), "6", "acc", "Drafts", "drafts");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"INBOX", "Drafts", "Sent", "Archive", "Alpha", "Work"}));

  // Two sent folders sort together by path; an unexpected text sorts with
  // the rest and reads as no special use; upper case before lower case.
  add_folder(store(), "7", "acc", "Gesendet", "sent");
  add_folder(store(), "8", "acc", "Trash", "Trash");
  add_folder(store(), "9", "acc", "beta", "junk");
  add_folder(store(), "10", "acc", "Beta");
  // The special uses rank inbox, drafts, sent, junk, archive. That puts "beta", stored as junk, at
  // index 4, ahead of Archive, while "Beta" without a special use sorts by path among the plain
  // folders.
  EXPECT_EQ(paths(), (std::vector<std::string>{"INBOX", "Drafts", "Gesendet", "Sent", "beta",
                                               "Archive", "Alpha", "Beta", "Trash", "Work"}));
  auto folders = *store_list_folders(store(), "acc");
  EXPECT_EQ(folders[8].path, "Trash");
  EXPECT_FALSE(folders[8].specialUse.has_value());
  EXPECT_EQ(folders[4].specialUse, mail::SpecialUse::junk);
  EXPECT_EQ(folders[0].accountId, "acc");
}

TEST_F(Folders, CounterReadingRules) {
  add_folder(store(), "f", "acc", "INBOX", "inbox");
  // A negative unread count is read as 0 instead of failing, and 4294967295 is the largest
  // UIDVALIDITY that fits 32 bits.
  exec(
      "UPDATE folders SET unread_count=-3, total_count=7, uid_validity=4294967295, "
      "last_seen_uid=12, subscribed=0");
  auto folders = store_list_folders(store(), "acc");
  ASSERT_TRUE(folders);
  const auto& f = folders->front();
  EXPECT_EQ(f.unreadCount, 0u);
  EXPECT_EQ(f.totalCount, 7u);
  EXPECT_EQ(f.uidValidity, 4294967295u);
  EXPECT_EQ(f.lastSeenUid, 12u);
  EXPECT_FALSE(f.subscribed);
  // Compared as text, so the names and the order of the JSON fields are fixed as well as the
  // values.
  EXPECT_EQ(json::write_ordered(mail::folder_info_to_json(f)),
            R"({"id":"f","accountId":"acc","name":"INBOX","path":"INBOX","specialUse":"inbox",)"
            R"("uidValidity":4294967295,"lastSeenUid":12,"unreadCount":0,"totalCount":7,)"
            R"("subscribed":false})");

  // One defect per round: a number one above 32 bits, a negative UID (not raised to 0 as the
  // unread count is), a blob where text belongs, and a fraction in a counter. Each fails the whole
  // listing; the bad folder is not just left out.
  for (std::string bad :
       {"uid_validity=4294967296", "last_seen_uid=-1", "name=x'6869'", "unread_count=1.5"}) {
    // Resets all four columns, so that a refusal can only come from the value set next and not
    // from an earlier round.
    exec("UPDATE folders SET uid_validity=0, last_seen_uid=0, name='INBOX', unread_count=0");
    exec("UPDATE folders SET " + bad);
    auto refused = store_list_folders(store(), "acc");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, mail::MailErrorKind::Storage);
  }
}

TEST_F(Folders, UnreadCountIgnoresSeenAndDeleted) {
  add_folder(store(), "f", "acc", "INBOX");
  add_message(store(), {.id = "a", .account = "acc", .folder = "f", .uid = 1});
  add_message(store(), {.id = "b", .account = "acc", .folder = "f", .uid = 2, .seen = true});
  add_message(store(), {.id = "c", .account = "acc", .folder = "f", .uid = 3, .deleted = true});
  // Only "a" counts. "c" is unseen too, but being deleted takes it out.
  EXPECT_EQ(*store_count_folder_unread(store(), "f"), 1);
  EXPECT_EQ(*store_count_folder_unread(store(), "unknown"), 0);
}

class UnreadPageTest : public Folders {
 protected:
  // UIDs 1..count; `unread` lists the unread UIDs, `deleted` the deleted ones.
  void fill(int count, std::vector<int> unread, std::vector<int> deleted = {}) {
    add_folder(store(), "f", "acc", "INBOX");
    // One transaction around the loop saves a commit for each of up to 250 inserts.
    auto tx = Transaction::begin(store());
    for (int uid = 1; uid <= count; ++uid) {
      auto has = [uid](const std::vector<int>& v) {
        return std::find(v.begin(), v.end(), uid) != v.end();
      };
      // Messages not listed as unread are stored as seen, so a deleted one counts as unread only
      // when it is in both lists.
      add_message(store(), {.id = "m" + std::to_string(uid),
                            .account = "acc",
                            .folder = "f",
                            .uid = uid,
                            .seen = !has(unread),
                            .deleted = has(deleted),
                            .index = false});
    }
    ASSERT_TRUE(tx->commit());
  }
};

TEST_F(UnreadPageTest, PageHoldingTheNewestUnreadMessage) {
  struct Case {
    std::string name;
    int count;
    std::vector<int> unread;
    std::vector<int> deleted;
    std::optional<std::string> target;
    std::uint32_t offset;
    std::size_t size;
    std::uint32_t first_uid;
  };
  // The target is the newest live unread message. The offset is the number of live messages above
  // it, rounded down to a multiple of 100. With UID 101 of 201, 100 lie above, so the page starts
  // at offset 100 and runs from 101 to 2. With 200 messages only 99 lie above and the offset stays
  // 0. For UID 1 of 250, 249 lie above, giving offset 200 and the last 50 messages. In the
  // "deleted above" case 90 live ones remain above, so the offset is 0.
  const std::vector<Case> cases = {
      {"nothing unread", 150, {}, {}, std::nullopt, 0, 100, 150},
      {"exactly 100 above", 201, {101}, {}, "m101", 100, 100, 101},
      {"99 above", 200, {101}, {}, "m101", 0, 100, 200},
      {"oldest of 250", 250, {1}, {}, "m1", 200, 50, 50},
      {"newest unread wins", 250, {1, 240}, {}, "m240", 0, 100, 250},
      // Deleted rows are neither counted nor listed, like the message list:
      // 10 of the 100 messages above the target are deleted.
      {"deleted above",
       201,
       {101},
       {192, 193, 194, 195, 196, 197, 198, 199, 200, 201},
       "m101",
       0,
       100,
       191},
      {"deleted unread is not a target", 20, {20}, {20}, std::nullopt, 0, 19, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fill() creates the same folder and message ids in each round, so the rows of the round
    // before have to go first.
    exec("DELETE FROM messages; DELETE FROM folders");
    fill(c.count, c.unread, c.deleted);
    auto page = store_unread_page(store(), "f");
    ASSERT_TRUE(page) << format_mail_error(page.error());
    EXPECT_EQ(page->targetId, c.target);
    EXPECT_EQ(page->offset, c.offset);
    ASSERT_EQ(page->messages.size(), c.size);
    EXPECT_EQ(page->messages.front().uid, c.first_uid);
    for (std::size_t i = 1; i < page->messages.size(); ++i) {
      // Strictly greater, so a message listed twice would fail as well as one out of order.
      EXPECT_GT(page->messages[i - 1].uid, page->messages[i].uid);
      EXPECT_FALSE(page->messages[i].flags.deleted);
    }
  }
}

// An unknown folder is not an error: the call succeeds with no messages, no target and offset 0.
TEST_F(UnreadPageTest, UnknownFolderIsAnEmptyFirstPage) {
  auto page = store_unread_page(store(), "nothing");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_FALSE(page->targetId);
  EXPECT_EQ(page->offset, 0u);
}

class Messages : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    add_folder(store(), "f", "acc", "INBOX");
  }
};

TEST_F(Messages, EnvelopeRowReadingRules) {
  add_message(store(), {.id = "m",
                        .account = "acc",
                        .folder = "f",
                        .uid = 7,
                        .subject = "Hello",
                        .from_name = "Ann",
                        .from_addr = "ann@x.test",
                        .to_addr = "me@x.test",
                        .date = "Tue, 2 Jan 2024 03:04:05 +0000",
                        .preview = "Hi there"});
  // Odd stored numbers are read leniently here: a size of -1 becomes 0, and the flags 2 and 5 both
  // become true.
  exec("UPDATE messages SET size=-1, seen=2, message_id='<id@x>', has_attachments=5");
  auto got = store_get_envelopes_by_ids(store(), {"m"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& e = got->front();
  EXPECT_EQ(e.size, 0u);
  EXPECT_TRUE(e.flags.seen);
  EXPECT_TRUE(e.hasAttachments);
  EXPECT_FALSE(e.oversized);
  EXPECT_EQ(json::write_ordered(mail::message_envelope_to_json(e)),
            R"({"id":"m","accountId":"acc","folderId":"f","uid":7,"messageId":"<id@x>",)"
            R"("subject":"Hello","fromName":"Ann","fromAddr":"ann@x.test","to":"me@x.test",)"
            R"("date":"Tue, 2 Jan 2024 03:04:05 +0000",)"
            R"("flags":{"seen":true,"flagged":false,"deleted":false,"draft":false},)"
            R"("size":0,"hasAttachments":true,"preview":"Hi there","oversized":false})");

  // Without the recipients: the same record, `to` absent.
  auto heads = store_get_envelopes_without_recipients_by_ids(store(), {"m", "x", "m"});
  ASSERT_TRUE(heads);
  // The unknown id "x" is passed over, and the repeated "m" is returned once per request, hence
  // two records.
  ASSERT_EQ(heads->size(), 2u);
  // Built from the full record with only the recipients cleared, so any other difference between
  // the two lookups shows up. It relies on the row being unchanged since that record was read.
  mail::MessageEnvelope expected = e;
  expected.to.reset();
  for (const auto& head : *heads)
    EXPECT_EQ(json::write_ordered(mail::message_envelope_to_json(head)),
              json::write_ordered(mail::message_envelope_to_json(expected)));

  exec("UPDATE messages SET to_addr=NULL, date=NULL, message_id=NULL");
  auto bare = store_get_envelopes_by_ids(store(), {"m"})->front();
  // NULL columns have to arrive as absent values, not as empty strings.
  EXPECT_FALSE(bare.to || bare.date || bare.messageId);
  // In the JSON the absent fields stay present as null, so a reader finds the same keys in each
  // record.
  EXPECT_NE(
      json::write_ordered(mail::message_envelope_to_json(bare)).find(R"("to":null,"date":null)"),
      std::string::npos);
}

TEST_F(Messages, LookupsByIdsKeepTheirOrderAndSkipBadRows) {
  for (int uid : {1, 2, 3}) {
    // UIDs 1, 2 and 3 become the ids "a", "b" and "c".
    add_message(
        store(),
        {.id = std::string(1, char('a' + uid - 1)), .account = "acc", .folder = "f", .uid = uid});
  }
  auto ids = [](const std::vector<mail::MessageEnvelope>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  };
  // The result follows the list of ids and not the table: "b" comes first and again at the end,
  // and the unknown "x" leaves no gap.
  EXPECT_EQ(ids(*store_get_envelopes_by_ids(store(), {"b", "x", "a", "b"})),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(store_get_envelopes_by_ids(store(), {})->empty());

  // A UID above 32 bits fails the collector and is skipped by the lookup.
  exec("UPDATE messages SET uid=4294967296 WHERE id='c'");
  EXPECT_EQ(ids(*store_get_envelopes_by_ids(store(), {"c", "a"})), std::vector<std::string>{"a"});
  // Sorted by UID, the bad row comes last. The collector has read two good rows by then and still
  // returns only the error, not a partial list.
  auto stmt = prepare(store(), std::string(kEnvelopeSelect) + " ORDER BY uid");
  auto all = collect_message_envelopes(*stmt);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), mail::MailError::storage("Integer 4294967296 out of range at index 3"));
}

TEST_F(Messages, LookupByIdsReportsARowTheDatabaseCannotProduce) {
  for (int uid : {1, 2}) {
    add_message(
        store(),
        {.id = std::string(1, char('a' + uid - 1)), .account = "acc", .folder = "f", .uid = uid});
  }
  // A view of this connection shadows the table; producing row b fails in
  // SQLite itself, as a damaged page would.
  exec(
      "CREATE TEMP VIEW messages AS SELECT id, account_id, folder_id, uid, message_id, subject, "
      "from_name, from_addr, to_addr, date, seen, flagged, deleted, draft, size, "
      "has_attachments, CASE WHEN id='b' THEN json('{') ELSE preview END AS preview "
      "FROM main.messages");
  // The failing expression is evaluated only for row b, so a lookup of "a" alone shows that the
  // view itself works.
  ASSERT_TRUE(store_get_envelopes_by_ids(store(), {"a"}));
  auto got = store_get_envelopes_by_ids(store(), {"a", "b"});
  // A row whose values do not fit is skipped, but an error from SQLite while fetching a row fails
  // the whole lookup, so a read failure cannot pass for a missing message.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), mail::MailError::storage("malformed JSON"));
}

TEST_F(Messages, RawSources) {
  add_message(store(), {.id = "with", .account = "acc", .folder = "f", .uid = 1});
  add_message(store(), {.id = "without", .account = "acc", .folder = "f", .uid = 2});
  add_message(store(), {.id = "text", .account = "acc", .folder = "f", .uid = 3});
  exec(
      "UPDATE messages SET raw=x'0d0a00ff' WHERE id='with';"
      "UPDATE messages SET raw='text source' WHERE id='text'");
  // The source contains a zero byte and 0xff, so its length must come from the blob; reading it as
  // a C string would stop after two bytes.
  EXPECT_EQ(store_get_message_raw(store(), "with")->value(),
            (std::vector<std::uint8_t>{0x0d, 0x0a, 0x00, 0xff}));
  // A message without a source and a message that does not exist both give a successful but empty
  // result.
  EXPECT_FALSE(store_get_message_raw(store(), "without")->has_value());
  EXPECT_FALSE(store_get_message_raw(store(), "missing")->has_value());
  // Text in the blob column is refused instead of being returned as bytes.
  EXPECT_EQ(store_get_message_raw(store(), "text").error().kind, mail::MailErrorKind::Storage);

  auto pair = store_get_message_account_and_raw(store(), "with");
  // Two layers are tested: the call succeeded, and it found a source.
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->first, "acc");
  EXPECT_EQ((*pair)->second.size(), 4u);
  EXPECT_FALSE(store_get_message_account_and_raw(store(), "without")->has_value());
  EXPECT_FALSE(store_get_message_account_and_raw(store(), "missing")->has_value());
}

TEST_F(Messages, FromSelf) {
  struct Case {
    std::string account_email;
    std::string from;
    std::optional<bool> want;
  };
  // Surrounding spaces and ASCII case are ignored on comparison. Two empty addresses are equal and
  // therefore give true, while an empty account address matches no real sender.
  const std::vector<Case> cases = {
      {"me@example.test", "  ME@Example.TEST ", true},
      {"me@example.test", "other@example.test", false},
      {"", "me@example.test", false},
      {"", "", true},
      {"émile@example.test", "ÉMILE@example.test", false},  // ASCII folding only
  };
  for (const auto& c : cases) {
    // The answer depends on the account's current address, so it is changed for each case before
    // the lookup. The addresses are pasted into the SQL text and must not contain a single quote.
    exec("UPDATE accounts SET email='" + c.account_email + "'");
    exec("DELETE FROM messages");
    add_message(store(), {.id = "m", .account = "acc", .folder = "f", .from_addr = c.from});
    EXPECT_EQ(*store_is_message_from_self(store(), "m"), c.want) << c.from;
  }
  // An unknown message gives no answer at all, which differs from the answer false.
  EXPECT_FALSE(store_is_message_from_self(store(), "missing")->has_value());
}

using Counts = std::pair<std::int64_t, std::int64_t>;

class Flags : public Messages {
 protected:
  // Total first, then unread, the order the Counts values in the tests use.
  std::pair<std::int64_t, std::int64_t> counters() {
    return {query_int("SELECT total_count FROM folders WHERE id='f'"),
            query_int("SELECT unread_count FROM folders WHERE id='f'")};
  }
};

TEST_F(Flags, CountersFollowEveryChange) {
  struct Case {
    std::string name;
    MessageFlags old_flags;
    MessageFlags new_flags;
    int total_diff;
    int unread_diff;
  };
  const MessageFlags unseen{};
  const MessageFlags seen{.seen = true};
  const MessageFlags deleted{.deleted = true};
  const MessageFlags seen_deleted{.seen = true, .deleted = true};
  // A message adds to the total unless it is deleted, and to unread when it is neither seen nor
  // deleted; each difference is new minus old. Unseen to deleted loses one in both, while seen to
  // deleted loses one only in the total.
  const std::vector<Case> cases = {
      {"unseen to seen", unseen, seen, 0, -1},
      {"seen to unseen", seen, unseen, 0, +1},
      {"unseen to deleted", unseen, deleted, -1, -1},
      {"seen to deleted", seen, seen_deleted, -1, 0},
      {"undelete unseen", deleted, unseen, +1, +1},
      {"deleted stays deleted", deleted, seen_deleted, 0, 0},
      {"seen twice", seen, seen, 0, 0},
      {"flagged alone", unseen, {.flagged = true}, 0, 0},
      {"draft alone", seen, {.seen = true, .draft = true}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 10 with a single message in the table shows that the counters are adjusted by
    // the difference and not recounted. Adding the message afterwards leaves them at 10, so a step
    // of -1 must end at 9.
    exec("DELETE FROM messages; UPDATE folders SET total_count=10, unread_count=10");
    add_message(store(), {.id = "m",
                          .account = "acc",
                          .folder = "f",
                          .seen = c.old_flags.seen,
                          .deleted = c.old_flags.deleted});
    ASSERT_TRUE(store_set_message_flags(store(), "m", c.new_flags));
    EXPECT_EQ(store_get_message_flags(store(), "m")->value(), c.new_flags);
    EXPECT_EQ(counters(), (Counts(10 + c.total_diff, 10 + c.unread_diff)));
  }
}

TEST_F(Flags, CountersNeverGoBelowZero) {
  add_message(store(), {.id = "m", .account = "acc", .folder = "f"});
  // The counters say 0 although a live unseen message exists. Marking it seen and deleted would
  // take both to -1, and they must stop at 0.
  exec("UPDATE folders SET total_count=0, unread_count=0");
  ASSERT_TRUE(store_set_message_flags(store(), "m", {.seen = true, .deleted = true}));
  EXPECT_EQ(counters(), (Counts(0, 0)));
}

TEST_F(Flags, ConfirmedMoveKeepsTheMessageDeleted) {
  add_message(store(), {.id = "m", .account = "acc", .folder = "f", .deleted = true});
  // The confirmation carries the folder's current UIDVALIDITY, 7, which is what makes it apply to
  // the message.
  exec(
      "UPDATE folders SET uid_validity=7, total_count=5, unread_count=5;"
      "INSERT INTO confirmed_message_moves (message_pk, uid_validity, confirmed_at) "
      "VALUES ('m', 7, 1)");
  EXPECT_TRUE(*store_is_move_confirmed(store(), "m"));
  // Clearing all flags would normally undelete the message. While the move is confirmed the
  // deleted flag stays set, and since the message remains deleted, both counters stay at 5.
  ASSERT_TRUE(store_set_message_flags(store(), "m", {}));
  EXPECT_EQ(store_get_message_flags(store(), "m")->value(), MessageFlags{.deleted = true});
  EXPECT_EQ(counters(), (Counts(5, 5)));

  // Under a new UIDVALIDITY the confirmation no longer holds.
  exec("UPDATE folders SET uid_validity=8");
  EXPECT_FALSE(*store_is_move_confirmed(store(), "m"));
  ASSERT_TRUE(store_set_message_flags(store(), "m", {}));
  EXPECT_EQ(store_get_message_flags(store(), "m")->value(), MessageFlags{});
  // Now the same call does undelete the message, and as it is unseen too, both counters go from 5
  // to 6.
  EXPECT_EQ(counters(), (Counts(6, 6)));
}

TEST_F(Flags, UnknownMessageAndStoredValues) {
  // Setting flags on an unknown message succeeds without creating a row or touching a counter.
  ASSERT_TRUE(store_set_message_flags(store(), "missing", {.seen = true}));
  EXPECT_FALSE(store_get_message_flags(store(), "missing")->has_value());
  EXPECT_EQ(counters(), (Counts(0, 0)));
  add_message(store(), {.id = "m", .account = "acc", .folder = "f"});
  exec("UPDATE messages SET seen=5");
  EXPECT_TRUE(store_get_message_flags(store(), "m")->value().seen);
}

TEST_F(Flags, InsideACallersTransactionBothUpdatesRollBack) {
  add_message(store(), {.id = "m", .account = "acc", .folder = "f"});
  exec("UPDATE folders SET total_count=1, unread_count=1");
  {
    // The flag change has to join this open transaction. If it committed on its own, the message
    // would stay seen and the unread counter would be 0 after the block.
    auto tx = Transaction::begin(store());
    ASSERT_TRUE(store_set_message_flags(store(), "m", {.seen = true}));
  }  // dropped without commit
  // Message row and counters are checked separately, because undoing only one of them would leave
  // the counters out of step with the messages.
  EXPECT_EQ(store_get_message_flags(store(), "m")->value(), MessageFlags{});
  EXPECT_EQ(counters(), (Counts(1, 1)));
}

}  // namespace
}  // namespace kiv::store
