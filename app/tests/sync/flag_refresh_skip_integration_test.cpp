// The resync's flag refresh against Dovecot when the server proves that
// nothing changed (an unchanged HIGHESTMODSEQ): a second pass asks for no
// flags and writes nothing; changes on the server and local writes that
// bypass it make the next pass refresh in full; and a seeded run of random
// changes gives, pass for pass, the store that always refreshing gives.
// Two accounts of one store read the same mailbox: "s" may skip, "r" always
// refreshes, so their rows can be compared after every pass.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "app/sync/engine.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "mail-core/store/flag_refresh_mark.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/pending_ops.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::app::sync {
namespace {

using testing::SyncHarness;

std::string numbered_message(int n) {
  return fmt::format(
      "From: Sender {0} <s{0}@example.test>\r\nTo: alice@example.test\r\nSubject: message {0}\r\n"
      "Message-ID: <m{0}@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n"
      "Body {0}\r\n",
      n);
}

class FlagRefreshSkip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::start_suite_dovecot({"ann", "ben", "cat", "dan", "eve", "fay"}, dovecot_);
  }
  static void TearDownTestSuite() { delete dovecot_; }

  void SetUp() override { harness_.emplace(dovecot_->ca_file()); }
  void TearDown() override { harness_.reset(); }

  // `count` messages in the inbox of `name`, accounts "s" and "r" on it,
  // each with every message stored (one first, then the rest, as the first
  // pass takes only the newest 50).
  void start(const std::string& name, int count) {
    user_ = name + "@example.test";
    ASSERT_TRUE(dovecot_->save(user_, "INBOX", {numbered_message(1)}));
    for (std::string id : {"s", "r"}) {
      h().add_account(testing::loopback_account(id, user_, dovecot_->tls_port()), name + "-secret");
      ASSERT_NO_FATAL_FAILURE(pass(id));
    }
    std::vector<std::string> rest;
    for (int n = 2; n <= count; ++n) rest.push_back(numbered_message(n));
    ASSERT_TRUE(dovecot_->save(user_, "INBOX", rest));
    next_message_ = count + 1;
    for (std::string id : {"s", "r"}) ASSERT_NO_FATAL_FAILURE(pass(id));
  }

  // One pass of account `id`; "r" always refreshes. The other folders
  // (Sent, Drafts, Trash) never change here and are skipped throughout.
  struct Pass {
    PassTimings timings;
    unsigned refresh_skipped = 0;   // 1 when the inbox's refresh was skipped
    unsigned refresh_narrowed = 0;  // 1 when it asked only for what changed
  };
  Pass pass(const std::string& id) {
    Pass out;
    out.timings = timed_pass(id);
    for (const auto& f : out.timings.refresh_skipped) out.refresh_skipped += f == id + ":INBOX";
    for (const auto& f : out.timings.refresh_narrowed) out.refresh_narrowed += f == id + ":INBOX";
    return out;
  }
  PassTimings timed_pass(const std::string& id) {
    PassTimings timings;
    PassTuning tuning;
    tuning.timings = &timings;
    tuning.always_refresh_flags = id == "r";
    auto done = testing::run_task(h().runtime(), sync_pass(id, h().state(), {}, tuning));
    EXPECT_TRUE(done) << "no answer";
    if (done) {
      EXPECT_TRUE(*done) << id << ": " << mail::format_mail_error(done->error());
    }
    return timings;
  }

  // The account's stored flags by UID.
  std::string flags_of(const std::string& id) {
    return h().text(
        "SELECT group_concat(uid || ':' || seen || flagged || deleted || draft, ' ') FROM "
        "(SELECT * FROM messages WHERE folder_id='" +
        id + ":INBOX' ORDER BY uid)");
  }
  // And its folder's counters.
  std::string rows(const std::string& id) {
    return flags_of(id) + " | " +
           h().text(
               "SELECT unread_count || '/' || total_count || '/' || last_seen_uid FROM "
               "folders WHERE id='" +
               id + ":INBOX'");
  }

  // Both accounts pass; their stores must agree.
  void both_pass(unsigned& skipped, unsigned* narrowed = nullptr) {
    Pass s = pass("s");
    skipped += s.refresh_skipped;
    if (narrowed) *narrowed += s.refresh_narrowed;
    Pass r = pass("r");
    EXPECT_TRUE(r.timings.refresh_skipped.empty());
    EXPECT_TRUE(r.timings.refresh_narrowed.empty());
    EXPECT_EQ(rows("s"), rows("r"));
  }

  void doveadm(std::vector<std::string> args) {
    auto done = dovecot_->doveadm(args);
    ASSERT_TRUE(done) << done.error();
  }

  kiv::testing::WireClient other_session() {
    auto c = kiv::testing::WireClient::connect(dovecot_->host(), dovecot_->plain_port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->read_line());
    auto name = user_.substr(0, user_.find('@'));
    auto in = c->imap("w0", "LOGIN " + user_ + " " + name + "-secret");
    EXPECT_TRUE(in && in->back().starts_with("w0 OK"));
    auto selected = c->imap("w1", "SELECT INBOX");
    EXPECT_TRUE(selected && selected->back().starts_with("w1 OK"));
    return std::move(*c);
  }
  void other(kiv::testing::WireClient& c, const std::string& command) {
    auto tag = "w" + std::to_string(++tag_);
    auto done = c.imap(tag, command);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->back().starts_with(tag + " OK")) << done->back();
  }

  SyncHarness& h() { return *harness_; }

  static kiv::testing::DovecotServer* dovecot_;
  std::optional<SyncHarness> harness_;
  std::string user_;
  int next_message_ = 1;
  int tag_ = 1;
};

kiv::testing::DovecotServer* FlagRefreshSkip::dovecot_ = nullptr;

TEST_F(FlagRefreshSkip, ASecondPassWithNothingChangedAsksForNoFlagsAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(start("ann", 300));
  ASSERT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE folder_id='s:INBOX'"), 300);
  const std::string before = rows("s");
  h().exec(
      "CREATE TEMP TABLE written(uid INTEGER); CREATE TEMP TRIGGER count_written AFTER UPDATE "
      "ON main.messages BEGIN INSERT INTO written VALUES (new.uid); END;");
  for (int round = 0; round < 2; ++round) {
    PassTimings t = pass("s").timings;
    EXPECT_EQ(t.refresh_skipped.size(), 4u) << "the inbox, Sent, Drafts and Trash";
    EXPECT_EQ(t.flag_fetch.count(), 0) << "no flag FETCH";
    EXPECT_EQ(t.flag_store.count(), 0);
  }
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM written"), 0);
  EXPECT_EQ(rows("s"), before);
  EXPECT_EQ(rows("s"), rows("r"));
  // Always refreshing the same store gives the same rows.
  EXPECT_TRUE(pass("r").timings.refresh_skipped.empty());
  EXPECT_EQ(rows("s"), rows("r"));
}

TEST_F(FlagRefreshSkip, EachChangeOnTheServerMakesTheNextPassRefresh) {
  ASSERT_NO_FATAL_FAILURE(start("ben", 20));
  unsigned skipped = 0;
  both_pass(skipped);
  EXPECT_EQ(skipped, 1u);
  auto session = other_session();
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a flag set by another session", [&] { other(session, "UID STORE 3 +FLAGS (\\Seen)"); }},
      {"a flag cleared by another session", [&] { other(session, "UID STORE 3 -FLAGS (\\Seen)"); }},
      {"a draft flag by another session",
       [&] { other(session, "UID STORE 4,9 +FLAGS (\\Draft \\Flagged)"); }},
      {"an expunge by another session",
       [&] {
         other(session, "UID STORE 5 +FLAGS (\\Deleted)");
         other(session, "UID EXPUNGE 5");
       }},
      {"a new message",
       [&] { ASSERT_TRUE(dovecot_->save(user_, "INBOX", {numbered_message(next_message_++)})); }},
      {"an expunge by doveadm",
       [&] {
         doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "uid", "7"});
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string before = rows("s");
    ASSERT_NO_FATAL_FAILURE(c.make());
    unsigned now = 0;
    unsigned narrowed = 0;
    both_pass(now, &narrowed);
    EXPECT_EQ(now, 0u) << "refreshed";
    EXPECT_EQ(narrowed, 1u) << "by what changed since the mark";
    EXPECT_NE(rows("s"), before);
    both_pass(now);
    EXPECT_EQ(now, 1u) << "and skipped again once nothing changed";
  }
  EXPECT_EQ(h().text("SELECT seen || flagged || deleted || draft FROM messages WHERE "
                     "id='s:s:INBOX:9'"),
            "0101");
  EXPECT_EQ(h().number("SELECT deleted FROM messages WHERE id='s:s:INBOX:5'"), 1);
}

TEST_F(FlagRefreshSkip, LocalWritesThatBypassTheServerAreRestoredByTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(start("cat", 12));
  unsigned skipped = 0;
  both_pass(skipped);
  ASSERT_EQ(skipped, 1u);
  const std::string server = flags_of("r");

  // Plain SQL on flags, and a row of a UID the server never had.
  for (const char* sql : {"UPDATE messages SET seen=1, flagged=1 WHERE id='s:s:INBOX:2'",
                          "UPDATE messages SET deleted=1 WHERE id='s:s:INBOX:3'",
                          "UPDATE messages SET draft=1, seen=1"}) {
    SCOPED_TRACE(sql);
    h().exec(sql);
    Pass after = pass("s");
    EXPECT_EQ(after.refresh_skipped, 0u);
    EXPECT_EQ(after.refresh_narrowed, 0u) << "a local divergence: refreshed in full";
    EXPECT_EQ(flags_of("s"), server);
    EXPECT_EQ(pass("s").refresh_skipped, 1u);
  }
  h().exec(
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, "
      "seen) VALUES ('s:s:INBOX:500', 's', 's:INBOX', 500, '', '', '', 1)");
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  EXPECT_EQ(h().number("SELECT deleted FROM messages WHERE id='s:s:INBOX:500'"), 1)
      << "gone from the server, as always refreshing would mark it";
  h().exec("DELETE FROM messages WHERE uid=500");
  EXPECT_EQ(flags_of("s"), server);

  // A change queued as the mark command queues it offline, whose queued
  // operation then goes without reaching the server: the local flags must
  // not outlive it.
  {
    auto guard = h().state().store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::store_set_message_flags(**guard, "s:s:INBOX:6", {.flagged = true}));
    ASSERT_TRUE(store::store_queue_pending_op(**guard, "s", "s:INBOX", 6, store::kSetFlagsOpKind,
                                              "held for reconciliation"));
  }
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  EXPECT_EQ(h().number("SELECT flagged FROM messages WHERE id='s:s:INBOX:6'"), 1)
      << "a queued change keeps its local flags";
  EXPECT_EQ(pass("s").refresh_skipped, 1u);
  h().exec("DELETE FROM pending_ops WHERE account_id='s'");
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  EXPECT_EQ(flags_of("s"), server);
}

TEST_F(FlagRefreshSkip, ANewUidValidityNeverSkips) {
  ASSERT_NO_FATAL_FAILURE(start("dan", 8));
  unsigned skipped = 0;
  both_pass(skipped);
  ASSERT_EQ(skipped, 1u);
  doveadm({"mailbox", "update", "-u", user_, "--uid-validity", "4242", "INBOX"});
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE folder_id='s:INBOX'"), 8);
  // The session that saw the change gets no HIGHESTMODSEQ from Dovecot
  // any more (0: never a skip); a new session has one again, its pass
  // proves the new identity and the one after it skips.
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  h().state().imap->logout("s");
  EXPECT_EQ(pass("s").refresh_skipped, 0u);
  EXPECT_EQ(h().number("SELECT uid_validity FROM flag_refresh_mark WHERE folder_id='s:INBOX'"),
            4242);
  EXPECT_EQ(pass("s").refresh_skipped, 1u);
  (void)pass("r");
  EXPECT_EQ(rows("s"), rows("r"));
}

// A pass that fails after some folders refreshed or skipped keeps none of
// their marks, and the next pass gives what always refreshing gives. The
// failure is staged in the store: the last folder's new message cannot be
// stored.
TEST_F(FlagRefreshSkip, APassThatFailsLaterKeepsNoMarkOfItsFoldersAndTheNextIsRight) {
  ASSERT_NO_FATAL_FAILURE(start("fay", 10));
  // In the order the pass takes them; each folder's mark is intact.
  const std::vector<std::string> order = pass("s").timings.refresh_skipped;
  ASSERT_EQ(order.size(), 4u);
  const std::string failing = order.back();
  const std::string first = order.front();
  auto marked = [&](const std::string& folder) {
    return h().number("SELECT COUNT(*) FROM flag_refresh_mark WHERE folder_id='" + folder +
                      "' AND highest_modseq > 0");
  };
  // Every folder of the account, by path and UID.
  auto all_rows = [&](const std::string& id) {
    return h().text(
        "SELECT group_concat(substr(folder_id, 3) || '/' || uid || ':' || seen || flagged || "
        "deleted || draft, ' ') FROM (SELECT * FROM messages WHERE account_id='" +
        id + "' ORDER BY folder_id, uid)");
  };
  for (const auto& f : order) EXPECT_EQ(marked(f), 1) << f;

  struct Case {
    const char* what;
    bool first_changed;  // refreshed and stored in the failing pass rather than skipped
  };
  const Case cases[] = {{"the folders before it skipped", false},
                        {"the first folder refreshed and stored, the others skipped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.first_changed) {
      ASSERT_TRUE(dovecot_->save(user_, first.substr(2), {numbered_message(next_message_++)}));
    }
    ASSERT_TRUE(dovecot_->save(user_, failing.substr(2), {numbered_message(next_message_++)}));
    h().exec("CREATE TRIGGER staged_failure BEFORE INSERT ON messages WHEN new.folder_id='" +
             failing + "' BEGIN SELECT RAISE(ABORT, 'staged failure'); END");
    PassTuning tuning;
    PassTimings timings;
    tuning.timings = &timings;
    auto done = testing::run_task(h().runtime(), sync_pass("s", h().state(), {}, tuning));
    ASSERT_TRUE(done) << "no answer";
    EXPECT_FALSE(*done) << "the staged failure ends the pass";
    EXPECT_EQ(timings.refresh_skipped.size(), c.first_changed ? 2u : 3u);
    EXPECT_EQ(std::ranges::count(timings.refresh_skipped, first), c.first_changed ? 0 : 1);
    for (const auto& f : order) EXPECT_EQ(marked(f), 0) << f;

    h().exec("DROP TRIGGER staged_failure");
    EXPECT_TRUE(pass("s").timings.refresh_skipped.empty()) << "nothing proven: all refreshed";
    (void)pass("r");
    EXPECT_EQ(all_rows("s"), all_rows("r"));
    EXPECT_EQ(pass("s").timings.refresh_skipped.size(), 4u) << "and skipped again after";
    EXPECT_EQ(all_rows("s"), all_rows("r"));
  }
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE account_id='s'"), 13)
      << "the inbox's 10 and the 3 delivered";
}

// A seeded run of random changes on the server and in the store: after
// every pass the account that may skip holds exactly what the account that
// always refreshes holds.
TEST_F(FlagRefreshSkip, RandomChangesGiveTheStoreThatAlwaysRefreshingGives) {
  ASSERT_NO_FATAL_FAILURE(start("eve", 40));
  auto session = other_session();
  std::mt19937 random(40);
  auto uid = [&] { return std::uniform_int_distribution<int>(1, next_message_ - 1)(random); };
  const char* flags[] = {"\\Seen", "\\Flagged", "\\Deleted", "\\Draft", "\\Seen \\Flagged"};
  unsigned skipped = 0;
  unsigned narrowed = 0;
  for (int step = 0; step < 40; ++step) {
    const int kind = std::uniform_int_distribution<int>(0, 7)(random);
    const int at = uid();
    SCOPED_TRACE(fmt::format("step {} kind {} uid {}", step, kind, at));
    switch (kind) {
      case 0:  // nothing changed
        break;
      case 1:
      case 2:
        other(session, fmt::format("UID STORE {} {}FLAGS ({})", at, kind == 1 ? "+" : "-",
                                   flags[random() % std::size(flags)]));
        break;
      case 3:
        other(session, fmt::format("UID STORE {} +FLAGS (\\Deleted)", at));
        other(session, fmt::format("UID EXPUNGE {}", at));
        break;
      case 4:
        ASSERT_TRUE(dovecot_->save(user_, "INBOX", {numbered_message(next_message_++)}));
        break;
      case 5:  // the same local write in both stores, by plain SQL
        for (std::string id : {"s", "r"})
          h().exec(fmt::format(
              "UPDATE messages SET seen=1-seen, draft=1 WHERE id='{0}:{0}:INBOX:{1}'", id, at));
        break;
      case 7:  // a few messages' flags at once, one of them perhaps expunged
        other(session, fmt::format("UID STORE {},{},{} {}FLAGS ({})", at, uid(), uid(),
                                   random() % 2 ? "+" : "-", flags[random() % std::size(flags)]));
        break;
      case 6:  // a flag write through the store's own writer
        for (std::string id : {"s", "r"}) {
          auto guard = h().state().store.lock();
          ASSERT_TRUE(guard);
          // A UID expunged earlier has no row: nothing to write.
          (void)store::store_set_message_flags(**guard, fmt::format("{0}:{0}:INBOX:{1}", id, at),
                                               {.flagged = true});
        }
        break;
    }
    ASSERT_NO_FATAL_FAILURE(both_pass(skipped, &narrowed));
  }
  // The run took every road.
  EXPECT_GT(skipped, 2u);
  EXPECT_GT(narrowed, 5u);
  EXPECT_LT(skipped + narrowed, 40u);
}

}  // namespace
}  // namespace kiv::app::sync
