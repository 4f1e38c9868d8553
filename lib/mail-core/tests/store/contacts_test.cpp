// Sender and contact aggregates over stored message summaries, on a real
// store file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "fixture.h"
#include "mail-core/store/contacts.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

// These tests write message rows through add_message, run the contact and sender queries on them
// and compare the returned rows. SetUp opens a fresh store with one account and two folders, and
// msg fills in the fields the tests don't vary. The first three tests use small hand-made
// mailboxes whose answers can be worked out on paper. The last one fills a larger mailbox from a
// seeded generator and checks the thread query against reference_contact_threads, a slower
// statement with the same result.
class ContactsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1", "Me@Example.test");
    add_folder(store(), "f1", "a1", "INBOX");
    add_folder(store(), "f2", "a1", "Sent");
  }
  // Shared by both folders and raised on each msg call, so no two messages of a test have the same
  // UID.
  std::int64_t uid_ = 1;
  // Rows stay unseen, since seen is not passed on; a test that needs it changes the row with SQL
  // afterwards.
  void msg(std::string id, std::string folder, std::string from, std::optional<std::string> to,
           std::string subject, std::optional<std::string> date, bool deleted = false,
           std::string from_name = "") {
    add_message(store(), {.id = id,
                          .account = "a1",
                          .folder = folder,
                          .uid = uid_++,
                          .subject = subject,
                          .from_name = from_name,
                          .from_addr = from,
                          .to_addr = to,
                          .date = date,
                          .deleted = deleted});
  }
};

TEST_F(ContactsTest, SenderStats) {
  // A folder without messages gives an empty list and not an error.
  auto none = store_sender_stats(store(), "f1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  msg("m1", "f1", "Bob@x.test", {}, "b", "2026-01-02");
  msg("m2", "f1", "bob@x.test", {}, "a", "2026-01-03");
  msg("m3", "f1", "bob@x.test", {}, "c", {});
  msg("m4", "f1", "", {}, "no sender", "2026-01-01");
  msg("m5", "f1", "bob@x.test", {}, "zz", "2025-01-01", true);
  // The second statement has no WHERE, so it overwrites the 100 just set on m1; only seen=1 lasts
  // from the first. After the next line m1 has size 500 and the others 10.
  exec("UPDATE messages SET size=100, seen=1 WHERE id='m1'; UPDATE messages SET size=10");
  exec("UPDATE messages SET size=500 WHERE id='m1'");
  auto stats = store_sender_stats(store(), "f1");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 2u);  // letter case matters here
  // Size 500 and one message, with nothing unread because m1 was marked seen.
  EXPECT_EQ((*stats)[0], (SenderStat{"Bob@x.test", "2026-01-02", "b", 500, 1, 0}));
  // Sizes of m2 and m3 add up to 20. The deleted m5 has the same address and also size 10, so
  // counting it would give 30 and three messages.
  EXPECT_EQ((*stats)[1], (SenderStat{"bob@x.test", "", "c", 20, 2, 2}));
}

TEST_F(ContactsTest, ThreadsAndActivity) {
  msg("m1", "f1", "bob@x.test", "me@example.test", "Plan", "2026-01-02T10:00:00Z");
  msg("m2", "f2", "me@example.test", "Bob@X.test", " plan ", "2026-01-05T10:00:00Z", true);
  msg("m3", "f2", "me@example.test", "bob@x.test", "Re: Plan", "2026-01-03T10:00:00Z");
  msg("m4", "f1", "other@x.test", "me@example.test", "Plan", "2026-01-09T10:00:00Z");
  msg("m5", "f1", "bob@x.test", {}, "Undated", {});

  // Subjects are grouped by their trimmed, lowercased text and a reply prefix is kept, so "Re:
  // Plan" and "Plan" are two threads. m4 shares a subject with m1 but neither comes from nor goes
  // to this address, so it must not raise that count or its date.
  auto threads = store_contact_threads(store(), "bob@x.test", 10);
  ASSERT_TRUE(threads) << format_mail_error(threads.error());
  ASSERT_EQ(threads->size(), 3u);
  EXPECT_EQ((*threads)[0],
            (ContactThread{"re: plan", "Re: Plan", 1, "2026-01-03T10:00:00Z", "m3"}));
  // The deleted newer message is neither counted nor named as the last one.
  EXPECT_EQ((*threads)[1], (ContactThread{"plan", "Plan", 1, "2026-01-02T10:00:00Z", "m1"}));
  // The undated m5 still forms a thread, placed after the dated ones.
  EXPECT_EQ((*threads)[2].last_at, "");
  // The limit counts threads, not messages.
  auto one = store_contact_threads(store(), "bob@x.test", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  // Dates are cut to the day. The deleted m2 adds no 2026-01-05 and the undated m5 adds no entry.
  // The result is sorted here so that the test does not depend on the order of the query.
  auto days = store_contact_activity_dates(store(), "bob@x.test");
  ASSERT_TRUE(days);
  std::sort(days->begin(), days->end());
  EXPECT_EQ(*days, (std::vector<std::string>{"2026-01-02", "2026-01-03"}));
}

TEST_F(ContactsTest, WildcardsInTheAddressMatchOnlyThemselves) {
  msg("m1", "f1", "me@example.test", "joe_x@x.test", "One", "2026-01-01");
  msg("m2", "f1", "me@example.test", "joeyx@x.test", "Two", "2026-01-02");
  msg("m3", "f1", "me@example.test", "100%@x.test", "Three", "2026-01-03");
  msg("m4", "f1", "me@example.test", "100a@x.test", "Four", "2026-01-04");
  struct Case {
    std::string addr;
    std::vector<std::string> days;
  };
  const Case cases[] = {{"joe_x@x.test", {"2026-01-01"}}, {"100%@x.test", {"2026-01-03"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto days = store_contact_activity_dates(store(), c.addr);
    ASSERT_TRUE(days);
    EXPECT_EQ(*days, c.days);
    // Each message has its own subject, so a wrongly matched one would show up as a second thread.
    auto threads = store_contact_threads(store(), c.addr, 10);
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 1u);
  }
}

// The grouping statement as first written, a correlated lookup of each
// group's newest message over the whole table, kept here as the reference
// for the one-pass form. The lookup skips deleted mail, and ties (equal
// dates) break by subject key and by id, as the one-pass form does.
Result<std::vector<ContactThread>> reference_contact_threads(const MailStore& store,
                                                             std::string_view addr,
                                                             std::uint32_t limit) {
  // Column order is what map_contact_thread_row reads, so it must stay in step with that function.
  auto stmt =
      prepare(store,
              "SELECT LOWER(TRIM(subject)) AS subject_key, MAX(subject) AS subject, "
              "COUNT(*) AS n, MAX(COALESCE(date,'')) AS last_at, "
              "(SELECT m2.id FROM messages m2 "
              "WHERE m2.deleted=0 AND LOWER(TRIM(m2.subject)) = LOWER(TRIM(messages.subject)) "
              "AND (LOWER(m2.from_addr)=LOWER(?1) OR m2.to_addr LIKE '%'||?3||'%' ESCAPE '\\') "
              "ORDER BY COALESCE(m2.date,'') DESC, m2.id DESC LIMIT 1) AS last_id "
              "FROM messages WHERE deleted=0 AND "
              "(LOWER(from_addr)=LOWER(?1) OR to_addr LIKE '%'||?3||'%' ESCAPE '\\') "
              "GROUP BY LOWER(TRIM(subject)) ORDER BY MAX(COALESCE(date,'')) DESC, "
              "LOWER(TRIM(subject)) ASC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // ?1 is the plain address for the '=' comparison and ?3 the escaped one for LIKE. Swapping them
  // would break addresses that contain '_' or '%'.
  stmt->bind_text(1, addr).bind_int(2, limit).bind_text(3, escape_like(addr));
  return collect_rows(*stmt, map_contact_thread_row);
}

TEST_F(ContactsTest, ThreadsEqualTheCorrelatedReference) {
  // Subjects differing in case and blanks, deleted mail (the newest of its
  // group among it), shared and undated dates, sender case and recipient
  // lists, '%' and '_' in addresses.
  std::mt19937 rng(21);
  const std::vector<std::string> people = {"bob@x.test", "Bob@X.test",  "ann@x.test",
                                           "b_b@x.test", "100%@x.test", "Bob <bob@x.test>"};
  const std::vector<std::string> subjects = {"Plan", " plan",  "PLAN ",  "Re: Plan", "",
                                             "  ",   "Budget", "budget", "Ünïcode",  "ÜNÏCODE"};
  for (int i = 0; i < 400; ++i) {
    const auto& subject = subjects[rng() % subjects.size()];
    const auto& who = people[rng() % people.size()];
    const bool sent = rng() % 3 == 0;
    std::optional<std::string> date;
    // Only 28 dates for 400 messages, so equal dates within a group are common and the tie-break
    // by id is exercised.
    if (rng() % 7 != 0) date = fmt::format("2026-01-{:02}T10:00:00Z", 1 + rng() % 28);
    std::optional<std::string> to = sent ? std::optional<std::string>(who + ", carl@x.test")
                                         : std::optional<std::string>("me@example.test");
    // LIKE on a NULL recipient is never true, so such a message can match by its sender only.
    if (rng() % 11 == 0) to.reset();
    // The random digits come before the counter, so id order differs from insertion order, while
    // the counter keeps ids unique: draw 42 at i = 7 gives "m0427".
    msg(fmt::format("m{:03}", rng() % 1000) + std::to_string(i), sent ? "f2" : "f1",
        sent ? "me@example.test" : who, to, subject, date, rng() % 5 == 0);
  }
  const std::string addrs[] = {"bob@x.test", "BOB@x.test",    "b_b@x.test", "100%@x.test",
                               "ann@x.test", "nobody@x.test", "x.test"};
  for (const auto& addr : addrs) {
    for (std::uint32_t limit : {1u, 3u, 20u, 1000u}) {
      SCOPED_TRACE(fmt::format("{} limit {}", addr, limit));
      auto got = store_contact_threads(store(), addr, limit);
      auto want = reference_contact_threads(store(), addr, limit);
      ASSERT_TRUE(got) << format_mail_error(got.error());
      ASSERT_TRUE(want) << format_mail_error(want.error());
      EXPECT_EQ(*got, *want);
      // Two short or empty lists would also be equal, so this makes sure the comparison covers
      // several threads.
      if (addr == "bob@x.test" && limit == 1000) {
        EXPECT_GE(got->size(), 4u);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::store
