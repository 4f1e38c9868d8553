// Sender and contact aggregates over stored message summaries, on a real
// store file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "mail-core/store/contacts.h"

namespace kiv::store {
namespace {

using testing::add_account;
using testing::add_folder;
using testing::add_message;
using testing::StoreTest;

class ContactsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_account(store(), "a1", "Me@Example.test");
    add_folder(store(), "f1", "a1", "INBOX");
    add_folder(store(), "f2", "a1", "Sent");
  }
  std::int64_t uid_ = 1;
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
  auto none = store_sender_stats(store(), "f1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  msg("m1", "f1", "Bob@x.test", {}, "b", "2026-01-02");
  msg("m2", "f1", "bob@x.test", {}, "a", "2026-01-03");
  msg("m3", "f1", "bob@x.test", {}, "c", {});
  msg("m4", "f1", "", {}, "no sender", "2026-01-01");
  msg("m5", "f1", "bob@x.test", {}, "zz", "2025-01-01", true);
  exec("UPDATE messages SET size=100, seen=1 WHERE id='m1'; UPDATE messages SET size=10");
  exec("UPDATE messages SET size=500 WHERE id='m1'");
  auto stats = store_sender_stats(store(), "f1");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 2u);  // letter case matters here
  EXPECT_EQ((*stats)[0], (SenderStat{"Bob@x.test", "2026-01-02", "b", 500, 1, 0}));
  EXPECT_EQ((*stats)[1], (SenderStat{"bob@x.test", "", "c", 20, 2, 2}));
}

TEST_F(ContactsTest, ContactStats) {
  msg("m1", "f1", "Bob@x.test", {}, "Hello", "2026-01-02", false, "Bob");
  msg("m2", "f1", " bob@x.test ", "me@example.test", "hello ", "2026-01-03", false, "Bobby");
  msg("m3", "f2", " ME@example.test", "bob@x.test", "Other", "2026-01-04");
  msg("m4", "f2", "me@example.test", "ann@x.test, bob@x.test", "Team", "2026-01-05");
  msg("m5", "f1", "zed@x.test", {}, "z", "2026-01-01", true);
  msg("m6", "f1", "carl@x.test", {}, "c", "2026-01-01");
  exec("UPDATE messages SET has_attachments=1 WHERE id IN ('m1','m2')");

  auto stats = store_contact_stats(store(), "a1", 10);
  ASSERT_TRUE(stats) << format_mail_error(stats.error());
  ASSERT_EQ(stats->size(), 3u);
  EXPECT_EQ((*stats)[0], (ContactStat{"bob@x.test", 2, 1, "2026-01-04", "Bobby", 2, 2}));
  // Equal totals: by address.
  EXPECT_EQ((*stats)[1], (ContactStat{"ann@x.test, bob@x.test", 0, 1, "2026-01-05", "", 0, 1}));
  EXPECT_EQ((*stats)[2].addr, "carl@x.test");

  auto cut = store_contact_stats(store(), "a1", 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);
  // An unknown account leaves nothing out.
  auto all = store_contact_stats(store(), "nobody", 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].addr, "bob@x.test");
  EXPECT_EQ((*all)[1].addr, "me@example.test");
}

TEST_F(ContactsTest, ThreadsAndActivity) {
  msg("m1", "f1", "bob@x.test", "me@example.test", "Plan", "2026-01-02T10:00:00Z");
  msg("m2", "f2", "me@example.test", "Bob@X.test", " plan ", "2026-01-05T10:00:00Z", true);
  msg("m3", "f2", "me@example.test", "bob@x.test", "Re: Plan", "2026-01-03T10:00:00Z");
  msg("m4", "f1", "other@x.test", "me@example.test", "Plan", "2026-01-09T10:00:00Z");
  msg("m5", "f1", "bob@x.test", {}, "Undated", {});

  auto threads = store_contact_threads(store(), "bob@x.test", 10);
  ASSERT_TRUE(threads) << format_mail_error(threads.error());
  ASSERT_EQ(threads->size(), 3u);
  EXPECT_EQ((*threads)[0],
            (ContactThread{"re: plan", "Re: Plan", 1, "2026-01-03T10:00:00Z", "m3"}));
  // The deleted newest message is not counted, but names the thread's last id.
  EXPECT_EQ((*threads)[1], (ContactThread{"plan", "Plan", 1, "2026-01-02T10:00:00Z", "m2"}));
  EXPECT_EQ((*threads)[2].last_at, "");
  auto one = store_contact_threads(store(), "bob@x.test", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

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
    auto threads = store_contact_threads(store(), c.addr, 10);
    ASSERT_TRUE(threads);
    ASSERT_EQ(threads->size(), 1u);
  }
}

}  // namespace
}  // namespace kiv::store
