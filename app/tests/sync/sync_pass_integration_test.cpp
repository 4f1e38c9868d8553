// The sync engine against Dovecot, one case each: a first pass, an
// incremental pass over mail filed by doveadm, flags set elsewhere, a new
// UIDVALIDITY, queued changes (a garbage one among them), the embedding
// queue, the run's events and its failures.
#include <gtest/gtest.h>

#include "app/ai/search/embed_index.h"
#include "app/commands/accounts.h"
#include "app/sync/engine.h"
#include "app/sync/message_store.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "base/digest.h"
#include "base/text.h"
#include "mail-core/store/pending_ops.h"
#include "mail-core/store/settings.h"
#include "tests/support/servers/dovecot_server.h"

namespace kiv::app::sync {
namespace {

using testing::SyncHarness;
using Events = std::vector<std::pair<std::string, json::Value>>;

std::string plain_message(int n, std::string_view subject) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.test>\r\nTo: alice@example.test\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody " +
         std::to_string(n) + "\r\n";
}

// One Dovecot serves the whole suite while each test gets a harness of its own. Local state starts
// empty every time, but what a test does to a mailbox stays on the server for the tests after it.
// A new test that counts messages or names UIDs therefore needs a user whose mailbox nobody has
// filled, added to the list in `SetUpTestSuite`.
class SyncPassIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::start_suite_dovecot({"alice", "bob", "carol", "dave", "erin", "frank", "grace",
                                  "henry", "ivan", "judy", "kate"},
                                 dovecot_);
  }
  // If the server did not start, `dovecot_` is still null and the delete does nothing.
  static void TearDownTestSuite() { delete dovecot_; }

  // A fresh harness means a new temporary directory, store and vault, so row counts begin at zero.
  // It has to come after the suite's server is up, because it reads the server's CA file.
  void SetUp() override { harness_.emplace(dovecot_->ca_file()); }
  // Destroying the harness here drops the application state first and then shuts the runtime down,
  // while the server is still running.
  void TearDown() override { harness_.reset(); }

  static mail::AccountConfig account_of(std::string id, std::string user) {
    return testing::loopback_account(std::move(id), std::move(user), dovecot_->tls_port());
  }

  // The assertion ends this helper and not the calling test: a failed command is recorded as a
  // failure, and the test's next lines still run.
  void doveadm(std::vector<std::string> args) {
    auto done = dovecot_->doveadm(args);
    ASSERT_TRUE(done) << done.error();
  }

  // `count` plain messages in the inbox of `user` (whose password is its
  // name and "-secret"), the account `id` added and its first pass run.
  void start_synced(const std::string& id, const std::string& user, int count) {
    // The mailbox must be empty before this, since the tests rely on the messages getting UIDs 1
    // to `count`. `plain_message` gets `id` as the subject.
    std::vector<kiv::testing::SeedMessage> seed;
    for (int n = 1; n <= count; ++n) seed.push_back({plain_message(n, id), {}, ""});
    ASSERT_TRUE(dovecot_->append(user, "INBOX", seed));
    h().add_account(account_of(id, user), user.substr(0, user.find('@')) + "-secret");
    auto first = run(id);
    ASSERT_TRUE(first) << first.error().code;
    // Throws away the first pass's events, so that a test's own `take()` returns just what later
    // passes emitted.
    h().app().take();
  }

  // Runs one account sync to its end on the harness runtime and folds two layers of result into
  // one: whether `run_task` got an answer at all, and what the run itself returned. `notified` is
  // overwritten when the notifier is called and left alone otherwise, so a caller can tell "called
  // with nothing" from "not called" by filling it beforehand.
  std::expected<SyncPassOutcome, AppError> run(std::string id,
                                               std::vector<NotifyCandidate>* notified = nullptr) {
    NewMailNotifier notifier = [notified](AppState&, AppHandle&, std::string,
                                          std::vector<NotifyCandidate> c) -> platform::Task<void> {
      if (notified) *notified = std::move(c);
      co_return;
    };
    auto done = testing::run_task(
        harness_->runtime(),
        run_account_sync(std::move(id), harness_->state(), harness_->app(), std::move(notifier)));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. The next line turns a missing answer into a TEST error.
    EXPECT_TRUE(done) << "no answer";
    return done ? std::move(*done) : std::unexpected(AppError("TEST", "no answer"));
  }

  SyncHarness& h() { return *harness_; }

  static kiv::testing::DovecotServer* dovecot_;
  // Optional because the harness can be built only once the server's CA file is known, and so that
  // `TearDown` can destroy it at a chosen moment.
  std::optional<SyncHarness> harness_;
};

kiv::testing::DovecotServer* SyncPassIntegration::dovecot_ = nullptr;

// The whole first pass with its folders, parsing and search runs through
// kiv-invoke (SyncAccountIntegration); here what only the engine shows: the
// notifier is handed nothing.
TEST_F(SyncPassIntegration, AFirstPassStoresTheNewestFiftyAndAnnouncesNothing) {
  const std::string user = "alice@example.test";
  std::vector<kiv::testing::SeedMessage> inbox;
  for (int n = 1; n <= 60; ++n) inbox.push_back({plain_message(n, "first"), {}, ""});
  ASSERT_TRUE(dovecot_->append(user, "INBOX", inbox));
  h().add_account(account_of("a1", user), "alice-secret");

  // The placeholder entry is there to be overwritten. Finding the list empty afterwards proves
  // that the notifier was called with an empty list; a notifier that never ran would leave "x" in
  // place.
  std::vector<NotifyCandidate> notified{{"x", "", "", "", std::nullopt, false}};
  auto first = run("a1", &notified);
  ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
  EXPECT_EQ(first->new_messages, 50u);
  EXPECT_EQ(first->folders_fetched, 1u);
  ASSERT_EQ(first->new_message_ids.size(), 50u);
  // An id is the account, the folder id and the UID joined by colons, and the folder id already
  // starts with the account: "a1" + "a1:INBOX" + "11". Of UIDs 1 to 60 the newest fifty are 11 to
  // 60, stored in ascending order.
  EXPECT_EQ(first->new_message_ids.front(), "a1:a1:INBOX:11");
  EXPECT_EQ(first->new_message_ids.back(), "a1:a1:INBOX:60");
  EXPECT_TRUE(first->announce_ids.empty());
  EXPECT_TRUE(notified.empty());
  // The notification mark already stands at the highest UID, 60, although nothing was announced.
  // The key ends in the folder's UIDVALIDITY, which the test does not know, hence the LIKE
  // pattern.
  EXPECT_EQ(h().number("SELECT json_extract(value, '$.high') FROM ai_settings WHERE key LIKE "
                       "'mail-notify:v1:imap:a1:INBOX:%'"),
            60);
  std::size_t progress = 0;
  for (const auto& [name, payload] : h().app().take()) {
    if (name != "mail://sync-progress") continue;
    // The expected value is incremented before each comparison, so the events have to count 1, 2,
    // 3 and so on without a gap or a repeat; the total is checked after the loop.
    EXPECT_EQ(payload["fetched"], ++progress);
  }
  EXPECT_EQ(progress, 50u);
}

TEST_F(SyncPassIntegration, AnIncrementalPassFetchesOnlyTheDeliveredMessages) {
  const std::string user = "dave@example.test";
  // Takes UIDs 1 and 2, so the five messages saved below become 3 to 7 in the order they are
  // listed.
  start_synced("d1", user, 2);

  // Five more as a delivery agent files them; two of them read elsewhere, one
  // with a body of 250 CJK characters.
  std::string long_cjk =
      "From: d@example.test\r\nSubject: long\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n";
  // The character takes three bytes in UTF-8, so the body is 250 characters but 750 bytes. That
  // lets the preview checks below tell a limit in characters from one in bytes.
  for (int i = 0; i < 250; ++i) long_cjk += "长";
  long_cjk += "\r\n";
  ASSERT_TRUE(dovecot_->save(user, "INBOX",
                             {long_cjk, plain_message(4, "new 4"), plain_message(5, "new 5"),
                              plain_message(6, "new 6"), plain_message(7, "new 7")}));
  doveadm({"flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", "5,7"});
  std::vector<NotifyCandidate> notified;
  auto second = run("d1", &notified);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->new_messages, 5u);
  EXPECT_EQ(second->folders_fetched, 1u);
  EXPECT_EQ(second->new_message_ids,
            (std::vector<std::string>{"d1:d1:INBOX:3", "d1:d1:INBOX:4", "d1:d1:INBOX:5",
                                      "d1:d1:INBOX:6", "d1:d1:INBOX:7"}));
  // All five messages are new, but UIDs 5 and 7 were marked \Seen before the pass, which leaves 3,
  // 4 and 6 to announce.
  EXPECT_EQ(second->announce_ids,
            (std::vector<std::string>{"d1:d1:INBOX:3", "d1:d1:INBOX:4", "d1:d1:INBOX:6"}));
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[0].messageId, "d1:d1:INBOX:3");
  EXPECT_EQ(notified[0].fromAddr, "d@example.test");
  EXPECT_EQ(notified[0].subject, "long");
  // 200 characters at three bytes each make the 600 bytes of the next check: the preview is cut by
  // characters and never through the middle of one.
  EXPECT_EQ(text::char_count(notified[0].preview), 200u);
  EXPECT_EQ(notified[0].preview.size(), 600u);
  EXPECT_FALSE(notified[0].isContact);
  EXPECT_FALSE(notified[0].messageClass);
  EXPECT_EQ(notified[1].messageId, "d1:d1:INBOX:4");
  EXPECT_EQ(notified[2].messageId, "d1:d1:INBOX:6");

  std::vector<json::Value> progress, news;
  for (const auto& [name, payload] : h().app().take()) {
    if (name == "mail://sync-progress") progress.push_back(payload);
    if (name == "mail://new") news.push_back(payload);
  }
  ASSERT_EQ(progress.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(
        progress[i],
        (json::Value{
            {"accountId", "d1"}, {"folderId", "d1:INBOX"}, {"fetched", i + 1}, {"total", 5}}));
  EXPECT_EQ(news, std::vector<json::Value>{"d1:d1:INBOX:3"});
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages"), 7);

  // Nothing new: no fetch, nothing offered twice.
  auto third = run("d1", &notified);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->new_messages, 0u);
  EXPECT_EQ(third->folders_fetched, 0u);
  // `notified` still held three candidates from the second pass, so an empty list shows that the
  // notifier was called again and handed nothing.
  EXPECT_TRUE(notified.empty());
}

TEST_F(SyncPassIntegration, ARangeFetchedInPartsStoresEveryMessageOnceInOrder) {
  const std::string user = "ivan@example.test";
  std::vector<kiv::testing::SeedMessage> seed;
  for (int n = 1; n <= 6; ++n) seed.push_back({plain_message(n, "part"), {}, ""});
  ASSERT_TRUE(dovecot_->append(user, "INBOX", seed));
  h().add_account(account_of("i1", user), "ivan-secret");
  // One byte per part: every message is a fetch of its own.
  PassTuning tuning;
  tuning.fetch_window_bytes = 1;
  tuning.store_window = 4;
  // The checkpointer copies the log beside the windows after each of them.
  tuning.checkpoint_pages = 1;
  std::vector<SyncProgress> progress;
  ProgressReporter reporter = [&progress](std::string_view, const SyncProgress& p) {
    progress.push_back(p);
  };
  // Calls `sync_pass` directly, since the `run` helper has no way to pass a tuning. Progress goes
  // to the local reporter and not to the application handle. The reporter refers to locals of this
  // test, which must outlive the pass.
  auto passed = testing::run_task(h().runtime(), sync_pass("i1", h().state(), reporter, tuning));
  ASSERT_TRUE(passed);
  ASSERT_TRUE(*passed) << (*passed).error().detail;
  EXPECT_EQ((*passed)->new_message_ids,
            (std::vector<std::string>{"i1:i1:INBOX:1", "i1:i1:INBOX:2", "i1:i1:INBOX:3",
                                      "i1:i1:INBOX:4", "i1:i1:INBOX:5", "i1:i1:INBOX:6"}));
  // The count runs on across the parts and the total is that of the whole range: six reports of 1
  // to 6 out of 6, not six reports of 1 out of 1.
  ASSERT_EQ(progress.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(progress[i].fetched, i + 1);
    EXPECT_EQ(progress[i].total, 6u);
  }
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages"), 6);
  EXPECT_EQ(h().number("SELECT last_seen_uid FROM folders WHERE id='i1:INBOX'"), 6);
}

// The parts of a range go out under the folder's one SELECT. A new
// UIDVALIDITY given to the folder while the parts are fetched ends the pass
// (the session proves the identity it holds is gone) and the next pass
// starts the folder again under the new one.
TEST_F(SyncPassIntegration, ANewUidValidityBetweenPartsIsSeenByThePassOrTheNext) {
  const std::string user = "kate@example.test";
  std::vector<kiv::testing::SeedMessage> seed;
  for (int n = 1; n <= 6; ++n) seed.push_back({plain_message(n, "renumbered"), {}, ""});
  ASSERT_TRUE(dovecot_->append(user, "INBOX", seed));
  h().add_account(account_of("k1", user), "kate-secret");
  PassTuning tuning;
  tuning.fetch_window_bytes = 1;
  tuning.store_window = 1;
  bool renumbered = false;
  ProgressReporter reporter = [&](std::string_view, const SyncProgress& p) {
    // Acts once, at the report of the second message. The command runs inside the reporter, so the
    // folder is renumbered while four of the six messages have yet to be reported.
    if (p.fetched != 2 || renumbered) return;
    renumbered = true;
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", "4242", "INBOX"});
  };
  auto disturbed = testing::run_task(h().runtime(), sync_pass("k1", h().state(), reporter, tuning));
  ASSERT_TRUE(disturbed);
  // Without this check the test could pass although the folder was never renumbered, and would
  // then prove nothing about the change.
  ASSERT_TRUE(renumbered);
  // Either ending is accepted: the pass may notice the new identity and fail, or finish all parts
  // under the old one. Each branch checks what must hold in its case, and the checks after the
  // next pass are the same for both.
  const bool ended = !*disturbed;
  if (ended) {
    // Nothing of the folder was finished under the identity that is gone;
    // the run logs a failed pass's session out.
    EXPECT_EQ(h().number("SELECT last_seen_uid FROM folders WHERE id='k1:INBOX'"), 0);
    // `sync_pass` ran here without the run around it, so the test has to do this logout itself
    // before the next pass asks for a session.
    h().state().imap->logout("k1");
  } else {
    EXPECT_NE(h().number("SELECT uid_validity FROM folders WHERE id='k1:INBOX'"), 4242);
  }
  auto next = run("k1");
  ASSERT_TRUE(next) << next.error().code << " " << next.error().message;
  EXPECT_EQ(h().number("SELECT uid_validity FROM folders WHERE id='k1:INBOX'"), 4242);
  // Exactly six rows, and six full-text entries below: whatever the disturbed pass had already
  // stored was neither left behind nor stored twice.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE folder_id='k1:INBOX'"), 6);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM fts_index"), 6);
  EXPECT_EQ(h().number("SELECT last_seen_uid FROM folders WHERE id='k1:INBOX'"), 6);
}

TEST_F(SyncPassIntegration, FlagsSetByAnotherClientConvergeAndAnExpungeIsMarkedDeleted) {
  const std::string user = "erin@example.test";
  start_synced("e1", user, 6);
  EXPECT_EQ(h().number("SELECT unread_count FROM folders WHERE id='e1:INBOX'"), 6);

  doveadm({"flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", "2"});
  doveadm({"flags", "add", "-u", user, "\\Flagged \\Draft", "mailbox", "INBOX", "uid", "3"});
  ASSERT_TRUE(run("e1"));
  EXPECT_EQ(h().number("SELECT seen FROM messages WHERE id='e1:e1:INBOX:2'"), 1);
  EXPECT_EQ(h().number("SELECT flagged FROM messages WHERE id='e1:e1:INBOX:3'"), 1);
  EXPECT_EQ(h().number("SELECT draft FROM messages WHERE id='e1:e1:INBOX:3'"), 1);
  // Six unread less UID 2, which was read elsewhere. \Flagged and \Draft on UID 3 do not touch the
  // unread count.
  EXPECT_EQ(h().number("SELECT unread_count FROM folders WHERE id='e1:INBOX'"), 5);

  // Removals converge too; an expunged message stays as deleted and leaves
  // the counts; a message with a queued change keeps its local flags.
  doveadm({"flags", "remove", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", "2"});
  doveadm({"flags", "remove", "-u", user, "\\Flagged \\Draft", "mailbox", "INBOX", "uid", "3"});
  doveadm({"expunge", "-u", user, "mailbox", "INBOX", "uid", "4"});
  doveadm({"flags", "add", "-u", user, "\\Seen \\Flagged", "mailbox", "INBOX", "uid", "5"});
  {
    // The guard lives in a block of its own so that the store is unlocked again before the pass
    // and the queries below, which lock it themselves.
    auto guard = h().state().store.lock();
    // The payload cannot be read as a flag change, so it can be neither sent nor dropped as done.
    // It stays queued, and that is what shields the local flags of UID 5 in this pass.
    ASSERT_TRUE(store::store_queue_pending_op(**guard, "e1", "e1:INBOX", 5, store::kSetFlagsOpKind,
                                              "not a flag change"));
  }
  ::testing::internal::CaptureStderr();
  auto third = run("e1");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(third) << third.error().code;
  EXPECT_NE(err.find("[sync] pending flags skipped: "), std::string::npos) << err;
  EXPECT_EQ(h().number("SELECT seen FROM messages WHERE id='e1:e1:INBOX:2'"), 0);
  EXPECT_EQ(h().number("SELECT flagged + draft FROM messages WHERE id='e1:e1:INBOX:3'"), 0);
  EXPECT_EQ(h().number("SELECT deleted FROM messages WHERE id='e1:e1:INBOX:4'"), 1);
  // The server has both \Seen and \Flagged on UID 5; the local row shows neither, because a change
  // for it is still waiting in the queue.
  EXPECT_EQ(h().number("SELECT seen + flagged FROM messages WHERE id='e1:e1:INBOX:5'"), 0);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM pending_ops"), 1);
  EXPECT_EQ(h().number("SELECT total_count FROM folders WHERE id='e1:INBOX'"), 5);
  // The five unread are 1, 2, 3, 5 and 6. UID 2 counts again since its \Seen was removed, UID 5
  // counts because its local flags were kept, and the expunged 4 has left both counts.
  EXPECT_EQ(h().number("SELECT unread_count FROM folders WHERE id='e1:INBOX'"), 5);
  // The expunged message keeps its row and its full-text entry.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM fts_index WHERE message_pk='e1:e1:INBOX:4'"), 1);
}

// Over several store batches: a resync writes the rows whose flags changed
// on the server, and none when nothing changed.
TEST_F(SyncPassIntegration, AResyncWritesOnlyTheMessagesWhoseFlagsChanged) {
  const std::string user = "judy@example.test";
  // A first pass would store no more than the newest fifty, so the folder starts with three
  // messages and the other 297 come in through an incremental pass.
  start_synced("j1", user, 3);
  std::vector<std::string> more;
  for (int n = 4; n <= 300; ++n) more.push_back(plain_message(n, "more"));
  ASSERT_TRUE(dovecot_->save(user, "INBOX", more));
  ASSERT_TRUE(run("j1"));
  ASSERT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE folder_id='j1:INBOX'"), 300);
  // The trigger notes the UID of each row that an UPDATE of these columns touches. It fires even
  // when the new value equals the old one, so needless rewrites show up as well. Temporary tables
  // and triggers belong to the connection that created them, so this sees writes made on the
  // store's main connection.
  h().exec(
      "CREATE TEMP TABLE written(uid INTEGER); CREATE TEMP TRIGGER count_written AFTER UPDATE "
      "OF seen, flagged, deleted, draft ON main.messages BEGIN INSERT INTO written "
      "VALUES (new.uid); END;");
  ASSERT_TRUE(run("j1"));
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM written"), 0);

  // The set names four messages: 5, the range 128 to 129, and 260.
  doveadm({"flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", "5,128:129,260"});
  doveadm({"flags", "add", "-u", user, "\\Flagged", "mailbox", "INBOX", "uid", "300"});
  doveadm({"expunge", "-u", user, "mailbox", "INBOX", "uid", "200"});
  ASSERT_TRUE(run("j1"));
  // The inner query sorts first so that the joined list has a fixed order. Four read messages, the
  // flagged 300 and the expunged 200 give six entries; a row written twice would appear twice.
  EXPECT_EQ(h().text("SELECT group_concat(uid) FROM (SELECT uid FROM written ORDER BY uid)"),
            "5,128,129,200,260,300");
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE seen=1 AND folder_id='j1:INBOX'"), 4);
  EXPECT_EQ(h().number("SELECT deleted FROM messages WHERE id='j1:j1:INBOX:200'"), 1);
  // 300 less the four read and the one expunged. UID 300 is flagged but still unread. The total
  // below loses just the expunged one.
  EXPECT_EQ(h().number("SELECT unread_count FROM folders WHERE id='j1:INBOX'"), 295);
  EXPECT_EQ(h().number("SELECT total_count FROM folders WHERE id='j1:INBOX'"), 299);
  // Empties the table but keeps the trigger, so the next pass is measured from zero. It must not
  // mark the row of the expunged message deleted a second time.
  h().exec("DELETE FROM written");
  ASSERT_TRUE(run("j1"));
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM written"), 0);
}

TEST_F(SyncPassIntegration, ANewUidValidityDropsTheFolderAndRefetchesTheNewestFifty) {
  const std::string user = "frank@example.test";
  start_synced("f1", user, 60);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM fts"), 50);
  // Both UIDs are chosen inside the stored range of 11 to 60: 15 has to be missing after the
  // refetch, and 40 has to come back with the flag it now has on the server.
  doveadm({"expunge", "-u", user, "mailbox", "INBOX", "uid", "15"});
  doveadm({"flags", "add", "-u", user, "\\Seen", "mailbox", "INBOX", "uid", "40"});
  {
    auto guard = h().state().store.lock();
    ASSERT_TRUE(store::store_queue_pending_op(**guard, "f1", "f1:INBOX", 40, store::kSetFlagsOpKind,
                                              "kept until the reset"));
  }
  doveadm({"mailbox", "update", "-u", user, "--uid-validity", "777", "INBOX"});

  // As in the first-pass test, the placeholder shows that the notifier was called with an empty
  // list: mail fetched again under a new identity is not announced as new.
  std::vector<NotifyCandidate> notified{{"x", "", "", "", std::nullopt, false}};
  auto after = run("f1", &notified);
  ASSERT_TRUE(after) << after.error().code << " " << after.error().message;
  EXPECT_TRUE(after->announce_ids.empty());
  EXPECT_TRUE(notified.empty());
  // UIDs 11 to 60 without the expunged 15; the old rows, their full-text
  // entries and the queued change went with the old identity.
  EXPECT_EQ(after->new_messages, 49u);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE folder_id='f1:INBOX'"), 49);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM messages WHERE uid=15"), 0);
  // The window is fifty UIDs and not fifty messages: UID 10 is still on the server, but it is not
  // pulled in to make up for the missing 15.
  EXPECT_EQ(h().number("SELECT MIN(uid) FROM messages WHERE folder_id='f1:INBOX'"), 11);
  EXPECT_EQ(h().number("SELECT seen FROM messages WHERE id='f1:f1:INBOX:40'"), 1);
  EXPECT_EQ(h().number("SELECT uid_validity FROM folders WHERE id='f1:INBOX'"), 777);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM fts_index"), 49);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM fts"), 49);
  EXPECT_EQ(h().number("SELECT total_count FROM folders WHERE id='f1:INBOX'"), 49);
  // The notification mark is kept per UIDVALIDITY, so the refetched folder has one under the new
  // identity, 777.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM ai_settings WHERE key LIKE "
                       "'mail-notify:v1:imap:f1:INBOX:777'"),
            1);
}

TEST_F(SyncPassIntegration, QueuedChangesReachTheServerAndKeepOtherFlags) {
  const std::string user = "bob@example.test";
  start_synced("b1", user, 4);
  // A system flag and a keyword that the queued change for UID 1 does not mention. They must still
  // be there after it is applied, which shows that the change does not replace the whole flag set.
  doveadm({"flags", "add", "-u", user, "\\Answered $Label1", "mailbox", "INBOX", "uid", "1"});
  const auto validity = static_cast<std::uint32_t>(
      h().number("SELECT uid_validity FROM folders WHERE id='b1:INBOX'"));
  // The stored source of message 2, hashed below so that its queued change can be tied to the
  // message by content.
  const std::string raw2 = h().text("SELECT CAST(raw AS TEXT) FROM messages WHERE uid=2");
  {
    auto guard = h().state().store.lock();
    auto queue = [&](std::uint32_t uid, store::PendingFlags flags) {
      ASSERT_TRUE(store::store_queue_pending_op(**guard, "b1", "b1:INBOX", uid,
                                                store::kSetFlagsOpKind,
                                                store::serialize_pending_flags(flags)));
    };
    // The four changes differ in how they prove which message they mean: UID 1 by the folder's
    // current UIDVALIDITY, UID 2 by a digest of its source with no UIDVALIDITY (0), UID 3 by
    // neither, and UID 4 by a UIDVALIDITY the folder does not have.
    queue(1, {validity, {.seen = true, .flagged = true}, std::nullopt});
    queue(2, {0, {.seen = true}, digest::sha256_hex(raw2)});
    queue(3, {0, {.flagged = true}, std::nullopt});  // identity unproven: stays
    queue(4, {validity + 1, {.seen = true}, std::nullopt});
  }
  ASSERT_TRUE(run("b1"));
  // A failed fetch returns its error text in place of the flags, so the checks that look for a
  // flag fail and can print the reason.
  auto flags_of = [&](std::string uid) {
    auto out = dovecot_->doveadm({"fetch", "-u", user, "flags", "mailbox", "INBOX", "uid", uid});
    return out ? *out : out.error();
  };
  EXPECT_NE(flags_of("1").find("\\Answered"), std::string::npos) << flags_of("1");
  EXPECT_NE(flags_of("1").find("$Label1"), std::string::npos);
  EXPECT_NE(flags_of("1").find("\\Flagged"), std::string::npos);
  EXPECT_NE(flags_of("1").find("\\Seen"), std::string::npos);
  EXPECT_NE(flags_of("2").find("\\Seen"), std::string::npos) << flags_of("2");
  // A change whose message cannot be identified must not reach the server, where the UID might by
  // now mean a different message.
  EXPECT_EQ(flags_of("3").find("\\Flagged"), std::string::npos);
  // uid 3 stays queued; uid 4's changed identity reset the folder, which
  // took its own queued change (and 3's) with it.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM pending_ops WHERE uid IN (1,2)"), 0);
}

TEST_F(SyncPassIntegration, AGarbageQueuedChangeStopsNeitherNewMailNorOtherChanges) {
  const std::string user = "grace@example.test";
  start_synced("g1", user, 2);
  const auto validity = static_cast<std::uint32_t>(
      h().number("SELECT uid_validity FROM folders WHERE id='g1:INBOX'"));
  {
    auto guard = h().state().store.lock();
    // Well-formed JSON that still has to be refused as a flag change. It is queued for UID 1,
    // ahead of the valid change for UID 2, to show that the refusal does not hold up what follows.
    ASSERT_TRUE(store::store_queue_pending_op(**guard, "g1", "g1:INBOX", 1, store::kSetFlagsOpKind,
                                              R"({"uidValidity":1,"flags":{},"extra":1})"));
    ASSERT_TRUE(store::store_queue_pending_op(
        **guard, "g1", "g1:INBOX", 2, store::kSetFlagsOpKind,
        store::serialize_pending_flags({validity, {.flagged = true}, std::nullopt})));
  }
  ASSERT_TRUE(dovecot_->save(user, "INBOX", {plain_message(3, "after")}));
  ::testing::internal::CaptureStderr();
  auto passed = run("g1");
  // The capture ends before the first assertion, because an early return would leave stderr
  // captured for the tests after this one.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(passed) << passed.error().code;
  EXPECT_EQ(passed->new_message_ids, std::vector<std::string>{"g1:g1:INBOX:3"});
  auto flags = dovecot_->doveadm({"fetch", "-u", user, "flags", "mailbox", "INBOX", "uid", "2"});
  ASSERT_TRUE(flags);
  EXPECT_NE(flags->find("\\Flagged"), std::string::npos) << *flags;
  // The change for UID 2 was sent and its row is gone. The refused one is still queued with its
  // payload unaltered.
  EXPECT_EQ(h().text("SELECT uid || ' ' || payload FROM pending_ops"),
            R"(1 {"uidValidity":1,"flags":{},"extra":1})");
  // The queue row's id makes the log check exact, and its absence from the next pass's output
  // shows that this entry is not reported again.
  const std::string id = h().text("SELECT id FROM pending_ops");
  EXPECT_NE(err.find("[sync] pending flags skipped: " + id + ": "), std::string::npos) << err;

  // Once per process: the next pass passes it over without a word.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run("g1"));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(id), std::string::npos) << err;
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM pending_ops"), 1);
}

// The AI back end naming an embedding model, as it would once one is set up.
class NamedEmbeddingModel final : public ai::AiHooks {
 public:
  // Returning a value is what makes the passes in the test below start to queue new messages.
  std::optional<std::string> default_none_hook() const override { return "test-embedder"; }
};

TEST_F(SyncPassIntegration, NewMessagesWaitForEmbeddingOnlyWhileAModelIsNamed) {
  const std::string user = "henry@example.test";
  EmbedIndexState& index = embed_index_state();
  {
    // This test reads the state through a reference to a shared object that the harness does not
    // own, so it clears leftovers itself. Both locks are held so that the queue and the set of ids
    // already queued are emptied together.
    std::lock_guard queue_held(index.queue_mutex);
    std::lock_guard set_held(index.queued_mutex);
    index.queue.clear();
    index.queued.clear();
  }
  auto queued = [&index] {
    std::lock_guard held(index.queue_mutex);
    return std::vector<std::string>(index.queue.begin(), index.queue.end());
  };
  start_synced("h1", user, 2);
  // No model is named during the first pass, so messages 1 and 2 are stored without being queued.
  EXPECT_TRUE(queued().empty());

  h().state().ai_hooks = std::make_shared<NamedEmbeddingModel>();
  ASSERT_TRUE(dovecot_->save(user, "INBOX", {plain_message(3, "e"), plain_message(4, "e")}));
  ASSERT_TRUE(run("h1"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"h1:h1:INBOX:3", "h1:h1:INBOX:4"}));
  ASSERT_TRUE(run("h1"));
  // A pass that brings no new mail adds nothing, and the two ids are not queued a second time.
  EXPECT_EQ(queued().size(), 2u);

  // Refetched after a new UIDVALIDITY: only the ids never queued join.
  doveadm({"mailbox", "update", "-u", user, "--uid-validity", "4242", "INBOX"});
  auto again = run("h1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->new_messages, 4u);
  // All four messages count as new after the reset, but their ids are the same as before, since an
  // id does not contain the UIDVALIDITY. 3 and 4 are already known and keep their places; 1 and 2,
  // passed over while no model was named, are added behind them.
  EXPECT_EQ(queued(), (std::vector<std::string>{"h1:h1:INBOX:3", "h1:h1:INBOX:4", "h1:h1:INBOX:1",
                                                "h1:h1:INBOX:2"}));
}

TEST_F(SyncPassIntegration, FailuresOfTheRun) {
  const std::string user = "carol@example.test";
  ASSERT_TRUE(dovecot_->append(user, "INBOX", {{plain_message(1, "c"), {}, ""}}));

  // An empty id: refused before any event.
  auto empty = run("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError("INVALID_ARGUMENT", "account_id 不能为空"));
  EXPECT_TRUE(h().app().take().empty());

  // Unknown and disabled accounts: no connection.
  auto unknown = run("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "NOT_FOUND");
  auto disabled = account_of("c0", user);
  disabled.disabled = true;
  h().add_account(disabled, "carol-secret");
  auto cancelled = run("c0");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "CANCELLED");
  EXPECT_FALSE(h().state().imap->has_session("c0"));

  // A wrong password: syncing, error, the code logged, no session kept.
  h().app().take();
  h().add_account(account_of("c1", user), "wrong");
  ::testing::internal::CaptureStderr();
  auto wrong = run("c1");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "AUTH_FAILED");
  EXPECT_NE(err.find("[sync_account] AUTH_FAILED\n"), std::string::npos) << err;
  // The word is this account's password, so it must not turn up anywhere in the log.
  EXPECT_EQ(err.find("wrong"), std::string::npos);
  Events events = h().app().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second["state"], "syncing");
  EXPECT_EQ(events[1].second, (json::Value{{"accountId", "c1"}, {"state", "error"}}));
  EXPECT_FALSE(h().state().imap->has_session("c1"));

  // A pooled session does not get a refused Gmail record past the gate.
  h().put_secret("c1", "carol-secret");
  // A successful run leaves its session in the pool, which sets up the next check: the Gmail
  // refusal must come before any reuse of that session.
  ASSERT_TRUE(run("c1"));
  EXPECT_TRUE(h().state().imap->has_session("c1"));
  auto gmail = account_of("c1", user);
  // Same account id, now with a Gmail address, so the pool still holds a session under "c1".
  gmail.email = "carol@gmail.com";
  auto direct = testing::run_task(
      h().runtime(), ensure_imap_session("carol-secret", h().state(), *h().state().imap, gmail));
  ASSERT_TRUE(direct);
  ASSERT_FALSE(*direct);
  EXPECT_EQ(direct->error(), mail::MailError::auth("GMAIL_NOT_SUPPORTED"));
  {
    auto guard = h().state().store.lock();
    // Replaces the record but not the password in the vault, which is still correct. The run below
    // is thus refused because of the address and not for want of a secret.
    ASSERT_TRUE(store::store_upsert_account(**guard, gmail));
  }
  auto refused = run("c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            AppError("GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"));
}

TEST_F(SyncPassIntegration, SessionChecksAndLogoutNeverWaitBehindAnotherAccountsExchange) {
  auto a = account_of("p1", "alice@example.test");
  auto b = account_of("p2", "bob@example.test");
  h().add_account(a, "alice-secret");
  h().add_account(b, "bob-secret");
  auto& imap = *h().state().imap;
  for (const auto* account : {&a, &b}) {
    auto session = testing::run_task(
        h().runtime(), ensure_imap_session(account == &a ? "alice-secret" : "bob-secret",
                                           h().state(), imap, *account));
    // Both layers are checked: that the task answered, and that the session was opened.
    ASSERT_TRUE(session && *session);
  }
  // p1's session is held by a long IDLE on the blocking pool.
  mail::FolderInfo inbox;
  inbox.id = "p1:INBOX";
  inbox.path = "INBOX";
  // Starts the IDLE without waiting for it; it keeps p1's session busy for up to four seconds
  // while the test goes on.
  testing::Started<std::expected<imap::IdleOutcome, mail::MailError>> idle(
      h().runtime(), imap.imap_idle("p1", inbox, imap::IdleLimits{std::chrono::seconds(4)}));
  // Gives the IDLE time to take hold of the session. About three and a half of its four seconds
  // are then left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(imap.has_session("p1"));
  EXPECT_TRUE(imap.has_usable_session(a));
  EXPECT_TRUE(imap.has_session("p2"));
  EXPECT_TRUE(imap.has_usable_session(b));
  imap.logout("p2");
  EXPECT_FALSE(imap.has_session("p2"));
  // A call that had to wait for the IDLE would need the remaining three and a half seconds or so,
  // well over this bound, while a slow machine still has room under it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // The IDLE is still going, so the calls above really ran beside it and not after it.
  EXPECT_FALSE(idle.ready_within(std::chrono::milliseconds(0)));
  auto outcome = idle.get();
  ASSERT_TRUE(outcome && *outcome);
  // The IDLE ended at its own limit: logging p2 out did not disturb p1's session.
  EXPECT_EQ(**outcome, imap::IdleOutcome::TimedOut);
}

TEST_F(SyncPassIntegration, ReauthenticationDropsTheCachedTokenOfTheOldCredentials) {
  h().add_account(account_of("r1", "carol@example.test"), "carol-secret");
  {
    // "r1" is a prefix of "r10", so the checks at the end can tell removal of the exact key from
    // removal by prefix. The block releases the cache lock before the command runs.
    auto tokens = h().state().access_token_cache.lock();
    (**tokens)["r1"] = CachedAccessToken{"old", UINT64_MAX};
    (**tokens)["r10"] = CachedAccessToken{"other", UINT64_MAX};
  }
  auto done = testing::run_task(
      h().runtime(),
      commands::account_reauthenticate(h().state(), h().runtime(), "r1", "carol-secret"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok());
  auto tokens = h().state().access_token_cache.lock();
  EXPECT_FALSE((*tokens)->contains("r1"));
  EXPECT_TRUE((*tokens)->contains("r10"));
}

}  // namespace
}  // namespace kiv::app::sync
