// The sent archive against aiosmtpd and Dovecot: rows through the send,
// found or appended copies, uncertain sends, and the Sent folder choice.
#include <gtest/gtest.h>

#include <functional>

#include "app/sync/engine.h"
#include "app/sync/sent_archive.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "mail-smtp/system_network.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::app::sync {
namespace {

using mail::MailError;
using store::SentArchiveCounts;
using testing::run_task;
using testing::SyncHarness;

// For passes whose waits do not matter: the repeated looks follow one another without delay.
Sleeper instant() {
  return [](std::chrono::milliseconds) -> platform::Task<void> { co_return; };
}

// Takes no time, writes down each wait asked for, and runs `during` with
// the wait's number (from 1) before it returns.
Sleeper recording(std::vector<long>& waits, std::function<void(std::size_t)> during = {}) {
  // The captures belong to the lambda object and not to the coroutine frame, so the Sleeper must
  // live until the task it returned is done. waits is held by reference and has to outlive the
  // whole pass.
  return [&waits, during](std::chrono::milliseconds wait) -> platform::Task<void> {
    waits.push_back(static_cast<long>(wait.count()));
    if (during) during(waits.size());
    co_return;
  };
}

// Accepts every message without a network and keeps the raw text. The archive sees a successful
// send, yet no server ever holds a copy.
class RecordingSender final : public smtp::MailSender {
 public:
  std::vector<std::string> sent;
  platform::Task<std::expected<void, MailError>> send(const smtp::OutgoingMessage& m) override {
    sent.push_back(m.raw);
    co_return std::expected<void, MailError>{};
  }
};

// message_id_line is either empty or a complete header line with its CRLF, because the From header
// follows it directly.
std::string outgoing(std::string_view message_id_line, std::string_view subject) {
  return std::string(message_id_line) +
         "From: me@example.test\r\nTo: rcpt@example.test\r\nSubject: " + std::string(subject) +
         "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nhello\r\n";
}

// The servers are started once for the suite, while the harness and its store are new for each
// test. Mailboxes therefore outlive a test, and the tests keep apart by using different users.
class SentArchiveIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kiv::testing::MailServersOptions options;
    options.ca_prefix = "kiv-sent-ca";
    // Without special-use flags on the mailboxes, the Sent folder has to be chosen by name.
    options.special_use_mailboxes = false;
    auto started = kiv::testing::start_mail_servers({{"alice@example.test", "alice-secret"},
                                                     {"bob@example.test", "bob-secret"},
                                                     {"erin@example.test", "erin-secret"},
                                                     {"fay@example.test", "fay-secret"}},
                                                    options);
    ASSERT_TRUE(started) << started.error();
    // The suite owns the servers through this raw pointer until TearDownTestSuite deletes them. If
    // the start failed it stays null, and deleting null does nothing.
    servers_ = started->release();
  }
  static void TearDownTestSuite() { delete servers_; }

  // The order matters: the sender is built on the harness's runtime and on the network. Harness
  // and network both get the test CA file, without which the servers' certificates would not
  // verify.
  void SetUp() override {
    harness_.emplace(servers_->ca.ca_file);
    smtp::SystemNetworkOptions options;
    options.ca_file = servers_->ca.ca_file;
    network_.emplace(std::move(options));
    sender_.emplace(harness_->runtime(), *network_);
  }
  void TearDown() override { harness_.reset(); }

  static mail::AccountConfig account_of(std::string id, std::string user) {
    return testing::loopback_account(std::move(id), std::move(user), servers_->imap.tls_port(),
                                     servers_->smtp.tls_port());
  }

  // Without a sender argument the message goes to the real SMTP server. A task that does not
  // finish fails the expectation and comes back as an internal error, so callers need not handle a
  // missing result.
  std::expected<SentArchiveCounts, MailError> send(const mail::AccountConfig& account,
                                                   std::string secret, std::string raw,
                                                   smtp::MailSender* sender = nullptr) {
    auto done = run_task(
        harness_->runtime(),
        send_and_archive(harness_->state(), sender ? *sender : *sender_,
                         smtp::OutgoingMessage{account, std::move(secret), std::move(raw)}));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : std::unexpected(MailError::internal("no answer"));
  }

  // The reconcile call takes no secret, so the IMAP session has to be opened first; it is kept in
  // the harness state, where the pass finds it.
  std::expected<void, MailError> reconcile(const mail::AccountConfig& account,
                                           std::string_view secret, Sleeper sleeper = instant()) {
    auto session =
        run_task(harness_->runtime(), ensure_imap_session(std::string(secret), harness_->state(),
                                                          *harness_->state().imap, account));
    EXPECT_TRUE(session && *session);
    auto done = run_task(harness_->runtime(),
                         reconcile_sent_archives(harness_->state(), account, std::move(sleeper)));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : std::unexpected(MailError::internal("no answer"));
  }

  // doveadm prints one line per message found, so the newlines are the count. 999 marks a failed
  // command and matches no count expected here.
  std::size_t count_in(const std::string& user, const std::string& mailbox) {
    auto out = servers_->imap.doveadm({"search", "-u", user, "mailbox", mailbox, "all"});
    if (!out) return 999;
    std::size_t n = 0;
    for (char c : *out) n += c == '\n';
    return n;
  }

  SyncHarness& h() { return *harness_; }

  static kiv::testing::MailServers* servers_;
  std::optional<SyncHarness> harness_;
  std::optional<smtp::SystemSmtpNetwork> network_;
  std::optional<smtp::SmtpMailSender> sender_;
};

kiv::testing::MailServers* SentArchiveIntegration::servers_ = nullptr;

// Each of the first three parts ends with an empty sent_archives table. The next part relies on
// that: its queries have no WHERE clause and expect a single row.
TEST_F(SentArchiveIntegration, FoundByDeliveryIdOrAppendedAfterFiveLooks) {
  const std::string user = "alice@example.test";
  ASSERT_TRUE(servers_->imap.create_mailbox(user, "Sent"));
  auto account = account_of("s1", user);
  h().add_account(account, "alice-secret");

  // Counted before the send, so that the wait below asks for exactly one message more than the
  // server already had.
  auto before = servers_->smtp.received();
  ASSERT_TRUE(before);
  auto counts = send(account, "alice-secret", outgoing("", "first"));
  ASSERT_TRUE(counts) << mail::format_mail_error(counts.error());
  // An accepted send leaves its row pending until a reconcile pass has found or filed the copy.
  EXPECT_EQ(counts->pending, 1u);
  EXPECT_EQ(counts->uncertain, 0u);
  auto got = servers_->smtp.wait_for_messages(before->size() + 1);
  ASSERT_TRUE(got);
  const std::string delivered = got->back().data;
  // The message had no Message-ID, so the archive made an id and used it three times: as the row's
  // key, in the delivery header and as the Message-ID.
  ASSERT_TRUE(delivered.starts_with("X-KIV-Delivery-ID: "));
  const std::string id = h().text("SELECT id FROM sent_archives");
  EXPECT_TRUE(id.ends_with("@kiv-mail.local")) << id;
  EXPECT_EQ(delivered.substr(0, delivered.find("\r\n")), "X-KIV-Delivery-ID: " + id);
  EXPECT_NE(delivered.find("Message-ID: <" + id + ">"), std::string::npos);
  EXPECT_EQ(h().text("SELECT state FROM sent_archives"), "pending");

  // The server filed its own copy under a Message-ID of its own: found by
  // the delivery header at the first look, the row goes.
  std::string filed = delivered;
  const std::string own_id_line = "Message-ID: <" + id + ">";
  // With the Message-ID replaced, the delivery header is the remaining link between this copy and
  // the row.
  filed.replace(filed.find(own_id_line), own_id_line.size(),
                "Message-ID: <rewritten@server.example.test>");
  ASSERT_TRUE(servers_->imap.append(user, "Sent", {{filed, {"\\Seen"}, ""}}));
  std::vector<long> waits;
  ASSERT_TRUE(reconcile(account, "alice-secret", recording(waits)));
  // A hit at the first look asks for no wait.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);
  EXPECT_EQ(count_in(user, "Sent"), 1u);

  // No copy shows up: after five looks, four waits, we append ours.
  ASSERT_TRUE(send(account, "alice-secret", outgoing("Message-ID: <own@example.test>\r\n", "two")));
  // A Message-ID given by the caller becomes the row's id, without its angle brackets.
  EXPECT_EQ(h().text("SELECT id FROM sent_archives"), "own@example.test");
  ASSERT_TRUE(reconcile(account, "alice-secret", recording(waits)));
  // The wait doubles each time: 350, 700, 1400, 2800. There is no wait after the fifth look, since
  // the append follows it.
  EXPECT_EQ(waits, (std::vector<long>{350, 700, 1400, 2800}));
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);
  EXPECT_EQ(count_in(user, "Sent"), 2u);
  // The appended copy carries the delivery header too, although the caller's message did not have
  // it.
  auto appended = servers_->imap.doveadm(
      {"fetch", "-u", user, "hdr", "mailbox", "Sent", "header", "Message-ID", "own@example.test"});
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_NE(appended->find("X-KIV-Delivery-ID: own@example.test"), std::string::npos) << *appended;

  // The copy turns up during the second wait: found at the third look,
  // nothing appended.
  auto before_third = servers_->smtp.received();
  ASSERT_TRUE(before_third);
  ASSERT_TRUE(
      send(account, "alice-secret", outgoing("Message-ID: <late@example.test>\r\n", "three")));
  auto late = servers_->smtp.wait_for_messages(before_third->size() + 1);
  ASSERT_TRUE(late);
  const std::string late_copy = late->back().data;
  waits.clear();
  ASSERT_TRUE(reconcile(account, "alice-secret", recording(waits, [&](std::size_t wait) {
                          // Wait 2 lies between the second and third looks, so the third look is
                          // the first that can find the copy.
                          if (wait == 2) {
                            ASSERT_TRUE(servers_->imap.append(user, "Sent", {{late_copy, {}, ""}}));
                          }
                        })));
  EXPECT_EQ(waits, (std::vector<long>{350, 700}));
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);
  // The third message is the copy appended during the wait; a fourth would mean the archive had
  // added its own.
  EXPECT_EQ(count_in(user, "Sent"), 3u);

  // A Message-ID still recorded cannot be sent again.
  ASSERT_TRUE(send(account, "alice-secret", outgoing("Message-ID: <dup@example.test>\r\n", "d")));
  // No reconcile runs between the two sends, so the first row still holds this id.
  auto again = send(account, "alice-secret", outgoing("Message-ID: <dup@example.test>\r\n", "d"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, mail::MailErrorKind::Storage);
}

TEST_F(SentArchiveIntegration, UncertainDefiniteAndGmailSends) {
  const std::string user = "bob@example.test";
  ASSERT_TRUE(servers_->imap.create_mailbox(user, "Sent"));
  auto account = account_of("s2", user);
  h().add_account(account, "bob-secret");

  // A wrong password is definite: no row.
  auto refused = send(account, "wrong", outgoing("Message-ID: <r@example.test>\r\n", "r"));
  ASSERT_FALSE(refused);
  // A refused login proves that nothing was delivered, so there is nothing to archive.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);

  // A server that goes silent after the data: the row stays "sending" and is
  // claimed only once it is over 300 seconds old.
  auto dropping = kiv::testing::ScriptedServer::start(
      [](kiv::testing::ScriptedConnection& c) {
        (void)c.send("220 scripted ESMTP\r\n");
        (void)c.read_line();
        (void)c.send("250-scripted\r\n250 AUTH PLAIN LOGIN\r\n");
        (void)c.read_line();
        (void)c.send("235 ok\r\n");
        (void)c.read_line();
        (void)c.send("250 ok\r\n");
        (void)c.read_line();
        (void)c.send("250 ok\r\n");
        (void)c.read_line();
        (void)c.send("354 go\r\n");
        // Reads up to the lone dot that ends the message and then returns without a reply. The
        // client has sent everything but cannot know whether it was accepted.
        for (auto line = c.read_line(); line && *line != ".";) line = c.read_line();
      },
      kiv::testing::tls_server_options(servers_->ca));
  ASSERT_TRUE(dropping);
  // A copy with another SMTP port but the same account id, so the row it leaves is picked up when
  // the original account is reconciled.
  auto silent = account;
  silent.smtpPort = (*dropping)->port();
  auto uncertain = send(silent, "bob-secret", outgoing("Message-ID: <u@example.test>\r\n", "u"));
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(uncertain.error(), MailError::protocol("SMTP_SEND_UNCERTAIN"));
  EXPECT_EQ(h().text("SELECT state FROM sent_archives"), "sending");
  // The row is seconds old, and a send that recent could still be under way, so the pass leaves it
  // alone.
  ASSERT_TRUE(reconcile(account, "bob-secret"));
  EXPECT_EQ(h().text("SELECT state FROM sent_archives"), "sending");
  // Moves the row 400 seconds back, past the limit of 300, instead of waiting.
  h().exec("UPDATE sent_archives SET updated_at=unixepoch()-400");
  std::vector<long> waits;
  ASSERT_TRUE(reconcile(account, "bob-secret", recording(waits)));
  // An uncertain row outlives the pass. Filing a copy would present a message as sent that may
  // never have arrived.
  EXPECT_EQ(h().text("SELECT state FROM sent_archives"), "uncertain");
  // Looked for once, never appended, and again in the next pass.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(count_in(user, "Sent"), 0u);
  ASSERT_TRUE(reconcile(account, "bob-secret", recording(waits)));
  EXPECT_EQ(h().text("SELECT state FROM sent_archives"), "uncertain");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(count_in(user, "Sent"), 0u);

  // Gmail accounts: sent unchanged, no row.
  mail::AccountConfig gmail = account;
  // The new id keeps this part apart from s2, whose uncertain row is still in the table; the count
  // at the end filters by it.
  gmail.id = "gm";
  gmail.authMethod = mail::AuthMethod::gmailAppPassword;
  RecordingSender recorder;
  const std::string raw = outgoing("", "gmail");
  auto counts = send(gmail, "app-password", raw, &recorder);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->pending, 0u);
  EXPECT_EQ(counts->uncertain, 0u);
  // Equality with the input shows that neither a delivery header nor a Message-ID was added.
  EXPECT_EQ(recorder.sent, std::vector<std::string>{raw});
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives WHERE account_id='gm'"), 0);
}

// Both halves use the recording sender, so no server copy can turn up and the outcome depends on
// the folder choice alone.
TEST_F(SentArchiveIntegration, TheSentFolderIsCreatedOrTwoCandidatesLeaveTheRowResting) {
  RecordingSender recorder;
  auto erin = account_of("s3", "erin@example.test");
  h().add_account(erin, "erin-secret");
  ASSERT_TRUE(
      send(erin, "erin-secret", outgoing("Message-ID: <e@example.test>\r\n", "e"), &recorder));
  // The test created no Sent mailbox for erin. The looks find nothing, the folder is made and the
  // copy is appended, after which the row goes.
  ASSERT_TRUE(reconcile(erin, "erin-secret"));
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);
  EXPECT_EQ(count_in("erin@example.test", "Sent"), 1u);

  auto fay = account_of("s4", "fay@example.test");
  h().add_account(fay, "fay-secret");
  // Two plausible names and no flag to decide between them, so neither folder is picked.
  ASSERT_TRUE(servers_->imap.create_mailbox("fay@example.test", "Sent Items"));
  ASSERT_TRUE(servers_->imap.create_mailbox("fay@example.test", "Sent Messages"));
  ASSERT_TRUE(
      send(fay, "fay-secret", outgoing("Message-ID: <f@example.test>\r\n", "f"), &recorder));
  // An undecided folder is no error: the pass succeeds and leaves the row for a later one.
  ASSERT_TRUE(reconcile(fay, "fay-secret"));
  // Erin's row is gone, so this reads fay's. The empty part after the bar means that no folder was
  // recorded; a NULL path would have made the whole SQL expression NULL.
  EXPECT_EQ(h().text("SELECT state || '|' || folder_path FROM sent_archives"), "pending|");
  EXPECT_EQ(count_in("fay@example.test", "Sent Items"), 0u);
  EXPECT_EQ(count_in("fay@example.test", "Sent Messages"), 0u);
}

}  // namespace
}  // namespace kiv::app::sync
