#include "app/sync/message_store.h"

#include <gtest/gtest.h>

#include "lib/mail-core/tests/store/fixture.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/pending_ops.h"

namespace kiv::app::sync {
namespace {

using store::testing::StoreTest;

constexpr std::string_view kAccount = "acct";
constexpr std::string_view kFolder = "acct:INBOX";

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
  void SetUp() override {
    StoreTest::SetUp();
    store::testing::add_account(store(), kAccount);
    store::testing::add_folder(store(), kFolder, kAccount, "INBOX", "inbox");
  }

  bool store_one(std::uint32_t uid, std::string raw, mail::MessageFlags flags = {}) {
    auto first =
        store_fetched_message(store(), kAccount, kFolder, fetched(uid, std::move(raw), flags));
    EXPECT_TRUE(first) << mail::format_mail_error(first.error());
    return first.value_or(false);
  }

  std::string query_text(std::string_view sql) {
    auto stmt = store::prepare(store(), sql);
    EXPECT_TRUE(stmt);
    auto v = store::first_row(*stmt, [](store::Statement& r) {
      return r.is_null(0) ? std::string("<null>") : r.text(0);
    });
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
  EXPECT_EQ(query_text("SELECT to_addr FROM messages"), "bob@example.test");
  EXPECT_EQ(query_text("SELECT message_id FROM messages"), "m1@example.test");
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT size FROM messages"), static_cast<std::int64_t>(raw.size()));
  EXPECT_EQ(query_int("SELECT has_attachments FROM messages"), 1);
  EXPECT_EQ(
      query_text("SELECT group_concat(id, ' ') FROM (SELECT id FROM attachments ORDER BY id)"),
      id + "#0 " + id + "#1");
  EXPECT_EQ(query_text("SELECT filename FROM attachments WHERE id LIKE '%#1'"), "b.txt");
  EXPECT_EQ(query_int("SELECT fts_rowid FROM fts_index"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'words'"), 1);
}

TEST_F(MessageStore, AStoredUidIsUpdatedAndOnlySeenFollowsTheServer) {
  EXPECT_TRUE(store_one(3, message_text("One"), {.flagged = true}));
  EXPECT_FALSE(store_one(3, message_text("Two"), {.seen = true, .deleted = true}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(query_text("SELECT subject FROM messages"), "Two");
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT flagged FROM messages"), 1);
  EXPECT_EQ(query_int("SELECT deleted FROM messages"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 1);
}

TEST_F(MessageStore, AQueuedFlagChangeKeepsTheLocalSeenFlag) {
  EXPECT_TRUE(store_one(3, message_text("One")));
  ASSERT_TRUE(
      store::store_queue_pending_op(store(), kAccount, kFolder, 3, store::kSetFlagsOpKind, "{}"));
  EXPECT_FALSE(store_one(3, message_text("One"), {.seen = true}));
  EXPECT_EQ(query_int("SELECT seen FROM messages"), 0);
}

TEST_F(MessageStore, AnUnparsableMessageIsStoredWithEmptyTextsAndNoIndexEntry) {
  EXPECT_TRUE(store_one(4, ""));
  EXPECT_EQ(query_text("SELECT subject || '|' || from_addr || '|' || message_id FROM messages"),
            "||");
  EXPECT_EQ(query_text("SELECT date FROM messages"), "<null>");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 0);
}

TEST_F(MessageStore, NoToHeaderKeepsToAddrNullAndLongSubjectsAreCutInTheIndex) {
  std::string subject = std::string(996, 'a') + " abc tailword";
  EXPECT_TRUE(store_one(5, message_text(subject)));
  EXPECT_EQ(query_text("SELECT to_addr FROM messages"), "<null>");
  EXPECT_EQ(query_text("SELECT message_id FROM messages"), "");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts WHERE fts MATCH 'tailword'"), 0);
  EXPECT_EQ(query_int("SELECT length(subject) FROM fts"), 1000);
}

TEST_F(MessageStore, AWindowCommitsTogetherAndRollsBackTogether) {
  std::vector<PreparedMessage> window;
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    window.push_back(prepare_fetched_message(kAccount, kFolder, fetched(uid, message_text("W"))));
  std::vector<std::pair<std::size_t, bool>> seen;
  ASSERT_TRUE(store_message_window(
      store(), window, [&](std::size_t i, bool first) { seen.emplace_back(i, first); }));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 3);

  // A message of another account's missing folder breaks the foreign key:
  // nothing of its window stays.
  std::vector<PreparedMessage> broken;
  broken.push_back(prepare_fetched_message(kAccount, kFolder, fetched(10, message_text("X"))));
  broken.push_back(
      prepare_fetched_message(kAccount, "acct:Nowhere", fetched(11, message_text("Y"))));
  EXPECT_FALSE(store_message_window(store(), broken, {}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM fts_index"), 3);
}

TEST_F(MessageStore, FlagRefreshFollowsTheServerMarksMissingOnesDeletedAndSparesQueuedOnes) {
  for (std::uint32_t uid = 1; uid <= 3; ++uid) EXPECT_TRUE(store_one(uid, message_text("F")));
  ASSERT_TRUE(finish_folder(store(), kFolder, 3));
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 3);
  ASSERT_TRUE(
      store::store_queue_pending_op(store(), kAccount, kFolder, 3, store::kSetFlagsOpKind, "{}"));
  std::vector<std::uint32_t> uids{1, 2, 3};
  std::vector<imap::UidFlags> reported{{1, {.seen = true}}, {3, {.seen = true}}};
  ASSERT_TRUE(apply_flag_refresh(store(), kFolder, uids, reported));
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE uid=1"), 1);
  EXPECT_EQ(query_int("SELECT deleted FROM messages WHERE uid=2"), 1);
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE uid=3"), 0);
  EXPECT_EQ(query_int("SELECT total_count FROM folders"), 2);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 1);

  ASSERT_TRUE(finish_folder(store(), kFolder, 40));
  EXPECT_EQ(query_int("SELECT last_seen_uid FROM folders"), 40);
  EXPECT_EQ(query_int("SELECT total_count FROM folders"), 2);
  EXPECT_EQ(query_int("SELECT unread_count FROM folders"), 1);
}

}  // namespace
}  // namespace kiv::app::sync
