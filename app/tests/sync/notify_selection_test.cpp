// The new-mail selection on a real store: the account checks, the class
// labels, the account's rules, the Sent-mail contacts and the sender text.
#include "app/sync/notify_selection.h"

#include <gtest/gtest.h>

#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app::sync {
namespace {

using ai::NotifyCandidate;
using ai::NotifyStrictness;

// Reports the back end as absent, which makes the selection let candidates through without judging
// them.
class UnavailableHooks : public ai::AiHooks {
 public:
  bool is_ai_available() const override { return false; }
};

mail::AccountConfig account(std::string id, bool disabled = false) {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.displayName = "A";
  a.email = "me@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  a.disabled = disabled;
  return a;
}

class NotifySelection : public ::testing::Test {
 protected:
  // Everything is seeded through the bare store before it moves into AppState; after that, access
  // goes through the state's lock.
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-notify-select");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto store = store::open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::store_upsert_account(*store, account("a1")));
    ASSERT_TRUE(store::store_upsert_account(*store, account("a2")));
    ASSERT_TRUE(store::store_upsert_account(*store, account("off", true)));
    ASSERT_TRUE(store::execute_batch(*store, R"(
      INSERT INTO folders (id, account_id, name, path, special_use) VALUES
        ('a1:INBOX', 'a1', 'INBOX', 'INBOX', 'inbox'), ('a1:Sent', 'a1', 'Sent', 'Sent', 'sent');
      INSERT INTO messages (id, account_id, folder_id, uid, to_addr) VALUES
        ('m-both', 'a1', 'a1:INBOX', 1, NULL), ('m-promo', 'a1', 'a1:INBOX', 2, NULL),
        ('s1', 'a1', 'a1:Sent', 1, 'x@y.test; Friend <Pal@Example.TEST>');
      INSERT INTO message_labels (message_pk, label) VALUES
        ('m-both', 'promotion'), ('m-both', 'important'), ('m-promo', 'promotion');
      INSERT INTO label_rules (id, account_id, match_kind, match_value, label) VALUES
        ('other', 'a2', 'subject_regex', 'hello', 'promotion'),
        ('mine', '', 'subject_regex', 'weekly', 'newsletter'),
        ('backref', '', 'subject_regex', '(a)\1', 'promotion');
    )"));
    state_ = std::make_unique<AppState>(std::move(*store));
  }

  // Returns the ids in the order the filter gives them, so the comparisons check order as well as
  // membership.
  std::vector<std::string> select(std::string_view account, std::vector<NotifyCandidate> cs,
                                  NotifyStrictness s = NotifyStrictness::smart) {
    std::vector<std::string> ids;
    for (auto& c : filter_new_mail_notifications(*state_, account, std::move(cs), s))
      ids.push_back(c.messageId);
    return ids;
  }

  // Members are destroyed in reverse order, so state_ and the store inside it go before the
  // directory that holds the database.
  std::optional<kiv::testing::TempDir> dir_;
  std::unique_ptr<AppState> state_;
};

// The class is left unset, so any label that affects the outcome has to come from the store or the
// rules.
NotifyCandidate cand(std::string id, std::string from, std::string subject) {
  return {std::move(id), std::move(from), std::move(subject), "", std::nullopt, false};
}

using Ids = std::vector<std::string>;

// The last two rows pin down which address the rules see. In the sender row, n1 ends in the GitHub
// address and is dropped, although a contact's address stands in its display name. n2 has the
// GitHub address in the display name and a stranger's in the last angle pair, so it stays.
TEST_F(NotifySelection, Table) {
  struct Case {
    const char* name;
    std::string account;
    std::vector<NotifyCandidate> candidates;
    NotifyStrictness strictness;
    Ids want;
  };
  // The account rows use strictness "all", so an empty result can come only from the account
  // check. The rule rows ask a question, which "smart" would pass: "weekly?" is stopped by the
  // shared newsletter rule, "hello?" passes because its rule is a2's, and "aa?" passes because the
  // pattern that would match it is refused. The two labelled messages have the same sender and
  // subject, which leaves their stored labels to decide.
  const Case cases[] = {
      {"unknown account", "nope", {cand("n1", "a@b.test", "请确认")}, NotifyStrictness::all, {}},
      {"disabled account", "off", {cand("n1", "a@b.test", "请确认")}, NotifyStrictness::all, {}},
      {"unknown center account",
       "center:x",
       {cand("n1", "a@b.test", "?")},
       NotifyStrictness::all,
       {}},
      {"promotion and important counts as important",
       "a1",
       {cand("m-both", "a@b.test", "请确认"), cand("m-promo", "a@b.test", "请确认")},
       NotifyStrictness::smart,
       {"m-both"}},
      {"another account's rule is not used",
       "a1",
       {cand("n1", "a@b.test", "hello?")},
       NotifyStrictness::smart,
       {"n1"}},
      {"a rule of every account is",
       "a1",
       {cand("n1", "a@b.test", "weekly?")},
       NotifyStrictness::smart,
       {}},
      {"a refused pattern matches nothing",
       "a1",
       {cand("n1", "a@b.test", "aa?")},
       NotifyStrictness::smart,
       {"n1"}},
      {"a Sent recipient in other case is a contact",
       "a1",
       {cand("n1", " pal@example.test ", "hello"), cand("n2", "stranger@example.test", "hello")},
       NotifyStrictness::contactsOnly,
       {"n1"}},
      {"a seed rule classes a sender",
       "a1",
       {cand("n1", "GitHub <noreply@github.com>", "why?")},
       NotifyStrictness::smart,
       {}},
      {"the sender is the last angle pair, not one inside the display name",
       "a1",
       {cand("n1", "\"Pal <pal@example.test>\" <noreply@github.com>", "why?"),
        cand("n2", "\"GitHub <noreply@github.com>\" <stranger@example.test>", "why?")},
       NotifyStrictness::smart,
       {"n2"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(select(c.account, c.candidates, c.strictness), c.want) << c.name;
}

TEST_F(NotifySelection, PoisonedLockAndUnavailableBackEnd) {
  // With no back end even contactsOnly passes both messages, though n1 is from a stranger and
  // m-promo is labelled a promotion.
  state_->ai_hooks = std::make_shared<UnavailableHooks>();
  EXPECT_EQ(select("a1", {cand("n1", "a@b.test", "hello"), cand("m-promo", "x", "")},
                   NotifyStrictness::contactsOnly),
            (Ids{"n1", "m-promo"}));
  // The account check still comes before that open door: a disabled account gets nothing.
  EXPECT_EQ(select("off", {cand("n1", "a@b.test", "hello")}), Ids{});
  // Poisoning comes last because nothing here reverses it. The hooks are still unavailable, so the
  // empty result shows that an unusable store outweighs the pass-through.
  state_->store.poison();
  EXPECT_EQ(select("a1", {cand("n1", "a@b.test", "hello")}, NotifyStrictness::all), Ids{});
}

TEST_F(NotifySelection, OnlyTheFirst5000SentRowsAreRead) {
  {
    // The guard lives in its own block so that the lock is free again before the filter works on
    // the same store.
    auto guard = state_->store.lock();
    // The recursion runs from 2 to 5001 and adds 5000 fillers. With s1 from SetUp that makes 5001
    // Sent rows before "late", which is last both by insertion and by uid.
    ASSERT_TRUE(store::execute_batch(**guard, R"(
      WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 5001)
      INSERT INTO messages (id, account_id, folder_id, uid, to_addr)
        SELECT 'f' || i, 'a1', 'a1:Sent', i, 'filler@example.test' FROM n;
      INSERT INTO messages (id, account_id, folder_id, uid, to_addr)
        VALUES ('late', 'a1', 'a1:Sent', 9999, 'late@example.test');
    )"));
  }
  EXPECT_EQ(
      select("a1", {cand("n1", "late@example.test", "hello")}, NotifyStrictness::contactsOnly),
      Ids{});
  // s1 is the earliest row, so its recipient is still a contact: the limit cuts off the end of the
  // list and does not disable the lookup.
  EXPECT_EQ(select("a1", {cand("n1", "pal@example.test", "hello")}, NotifyStrictness::contactsOnly),
            Ids{"n1"});
}

// The address is the trimmed text of the last angle pair, in its original case. If the last "<" is
// never closed, the whole trimmed text is returned, even when an earlier pair was complete, as in
// "a <b> c <d". A ">" before the last "<" does not matter.
TEST(ExtractSenderAddress, Table) {
  EXPECT_EQ(extract_sender_address("Name < x@y.test >"), "x@y.test");
  EXPECT_EQ(extract_sender_address("  X@Y.test\t"), "X@Y.test");
  EXPECT_EQ(extract_sender_address(" a <b "), "a <b");
  EXPECT_EQ(extract_sender_address("a > b <c>"), "c");
  EXPECT_EQ(extract_sender_address("\"A <a@x.test>\" <B@y.test>"), "B@y.test");
  EXPECT_EQ(extract_sender_address("a <b> c <d"), "a <b> c <d");
  EXPECT_EQ(extract_sender_address("\u3000<x@y.test>\u00a0"), "x@y.test");
}

}  // namespace
}  // namespace kiv::app::sync
