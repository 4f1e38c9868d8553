// The folder and message operations through ImapBackend against a real
// Dovecot: listing with special-use folders and encoded names, STATUS after
// deliveries, a 50-message window byte for byte, flag writes next to another
// client's flags, expunge, MOVE and the copy path (a second Dovecot without
// MOVE), IDLE, APPEND to Sent and finding the message again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "mail-imap/backend.h"
#include "mail-imap/tests/client_test_support.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::imap {
namespace {

using kiv::testing::DovecotServer;
using kiv::testing::SeedMessage;
using kiv::testing::WireClient;
using mail::FolderInfo;
using mail::MailError;
using mail::SpecialUse;
using testing::await_task;
using namespace std::chrono_literals;

// The text depends only on the arguments, so a test can build it again later to compare bytes. For
// n = 4 it has 5 body lines and a filler line of 348 characters. Each entry in extra_headers must
// end with CRLF, because the next header follows it directly.
std::string message_text(int n, std::string extra_headers = {}) {
  // CRLF throughout, 8-bit bytes, a long line and a growing body.
  std::string body;
  for (int i = 0; i < n % 7 + 1; ++i) body += fmt::format("line {} of message {}\r\n", i, n);
  // The literal is broken after \x9F on purpose: the "e" that follows is a hex digit and would
  // otherwise be read as part of the escape.
  return fmt::format(
      "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: message {}\r\n"
      "Message-ID: <m{}@example.test>\r\n{}Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n"
      "Gr\xC3\xBC\xC3\x9F"
      "e {}\r\n{}{}\r\n",
      n, n, extra_headers, n, body, std::string(200 + n * 37, 'x'));
}

// For mailboxes that do not exist. The fixture's folder() cannot serve there, since it asks the
// server for STATUS and expects an answer.
FolderInfo path_only(std::string path) {
  FolderInfo f;
  f.path = std::move(path);
  return f;
}

// Starts two servers once for the whole suite, one with MOVE and one without, and shares them
// between the tests. What keeps the tests apart is the user: each one works in the mailboxes of
// its own account, so that UIDs and counts are not disturbed by another test. The runtime belongs
// to the single test.
class ImapOperationsIntegration : public ::testing::Test {
 protected:
  static std::vector<kiv::testing::MailUser> users() {
    std::vector<kiv::testing::MailUser> out;
    for (auto name : {"list", "status", "fetch", "flags", "expunge", "move", "idle", "sent",
                      "names", "busy", "other", "modseq"})
      out.push_back({std::string(name) + "@example.test", std::string(name) + "-secret"});
    return out;
  }
  static void SetUpTestSuite() {
    kiv::testing::DovecotOptions options;
    options.users = users();
    auto server = DovecotServer::start(options);
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    // Set only after the first server has started, so that just the second one lacks MOVE. The
    // users stay the same, which lets a test run unchanged against both.
    options.drop_capabilities = {"MOVE"};
    auto no_move = DovecotServer::start(options);
    ASSERT_TRUE(no_move) << no_move.error();
    no_move_.emplace(std::move(*no_move));
  }
  // Stops the servers while the test program is still running normally, and does not leave that to
  // the destruction of static objects at exit.
  static void TearDownTestSuite() {
    no_move_.reset();
    server_.reset();
  }
  // The proxy is a setting outside the fixture. It is cleared before each test so that the
  // connections to localhost do not depend on what was set earlier.
  void SetUp() override { mail::set_network_proxy(std::nullopt); }

  // A backend with `user` logged in over implicit TLS; the account id is the user name.
  std::unique_ptr<ImapBackend> login(const std::string& user, const DovecotServer& server) {
    ImapClientOptions o;
    // The server's certificate comes from its own test authority, so the client is given that
    // authority's file as trust anchor.
    o.tls = *platform::TlsConfig::with_trust_anchors(server.ca_file());
    auto backend = std::make_unique<ImapBackend>(create_imap_session_pool(o), rt_);
    auto account = testing::imap_account(user, "localhost", server.tls_port(), TlsMode::ssl);
    auto name = user + "@example.test";
    auto in = backend->imap_login(account, name, user + "-secret");
    // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one. After a failed login the test goes on with a backend that has no
    // session, and its later checks fail as well.
    EXPECT_TRUE(in) << mail::format_mail_error(in.error()) << server.log();
    return backend;
  }
  std::unique_ptr<ImapBackend> login(const std::string& user) { return login(user, *server_); }

  // A second client of the same mailbox, by hand.
  static WireClient other_client(const std::string& user, const DovecotServer& server) {
    // Uses the plain port, unlike login(). The line read next is the server's greeting; it must be
    // taken off the connection before LOGIN, or it would be mistaken for part of the reply.
    auto c = WireClient::connect(server.host(), server.plain_port());
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(c->read_line());
    auto in = c->imap("w0", fmt::format("LOGIN {}@example.test {}-secret", user, user));
    EXPECT_TRUE(in && in->back().starts_with("w0 OK"));
    return std::move(*c);
  }

  // Selects the mailbox anew on every call, so that the answer shows its present state. The
  // mailbox name goes out unquoted and must therefore be a plain atom such as INBOX. When the
  // fetch fails the result is empty, and that would also satisfy a check that a flag is absent;
  // the EXPECT is what reports it.
  static std::string flags_seen_by(WireClient& c, const std::string& mailbox, uint32_t uid) {
    auto selected = c.imap("w1", "SELECT " + mailbox);
    EXPECT_TRUE(selected);
    auto fetched = c.imap("w2", fmt::format("UID FETCH {} (FLAGS)", uid));
    EXPECT_TRUE(fetched);
    return fetched ? kiv::testing::find_line(*fetched, "* ") : "";
  }

  // Builds the folder by hand and asks the server only for its UIDVALIDITY. Operations that check
  // the mailbox identity, such as store_flags, need the current value. If STATUS fails, the
  // failure is recorded and the value stays at its default.
  FolderInfo folder(ImapBackend& backend, const std::string& account, const std::string& path) {
    FolderInfo f;
    f.id = account + ":" + path;
    f.accountId = account;
    f.name = path;
    f.path = path;
    auto status = await_task(rt_, backend.folder_status(account, f));
    EXPECT_TRUE(status) << mail::format_mail_error(status.error());
    if (status) f.uidValidity = status->uid_validity;
    return f;
  }

  // Optional because the servers exist only between SetUpTestSuite and TearDownTestSuite. Helpers
  // that dereference them can be used only in between.
  static inline std::optional<DovecotServer> server_;
  static inline std::optional<DovecotServer> no_move_;
  platform::AsyncRuntime rt_{{.workers = 2}};
};

TEST_F(ImapOperationsIntegration, ListingDecodesNamesAndMapsSpecialUse) {
  auto backend = login("list");
  // 日本語, and 台北/日本語 below "mail", in their wire form.
  ASSERT_TRUE(server_->create_mailbox("list@example.test", "&ZeVnLIqe-"));
  ASSERT_TRUE(server_->create_mailbox("list@example.test", "mail/&U,BTFw-/&ZeVnLIqe-"));
  ASSERT_TRUE(await_task(rt_, backend->create_folder("list", "Reports")));
  auto again = await_task(rt_, backend->create_folder("list", "Reports"));
  ASSERT_FALSE(again);  // an existing mailbox is the server's refusal
  // The refusal keeps the kind Protocol; there is no kind of its own for a name that is already
  // taken.
  EXPECT_EQ(again.error().kind, mail::MailErrorKind::Protocol);

  auto folders = await_task(rt_, backend->imap_list_folders("list"));
  ASSERT_TRUE(folders) << mail::format_mail_error(folders.error());
  // Looks up by path, the encoded form, because that is what identifies a mailbox to the server.
  // The pointer leads into the listing and is valid only as long as that is.
  auto find = [&](const std::string& path) -> const FolderInfo* {
    for (const auto& f : *folders)
      if (f.path == path) return &f;
    return nullptr;
  };
  struct Expect {
    std::string path;
    std::string name;
    std::optional<SpecialUse> use;
  };
  // INBOX is expected without a role, since the listing takes roles only from attributes. The
  // check is one-way: each of these folders must be listed, but further ones, such as the parent
  // "mail", do not fail the test.
  const Expect expected[] = {
      {"INBOX", "INBOX", std::nullopt},
      {"Sent", "Sent", SpecialUse::sent},
      {"Drafts", "Drafts", SpecialUse::drafts},
      {"Trash", "Trash", SpecialUse::trash},
      {"Junk", "Junk", SpecialUse::junk},
      {"Archive", "Archive", SpecialUse::archive},
      {"Reports", "Reports", std::nullopt},
      {"&ZeVnLIqe-", "日本語", std::nullopt},
      {"mail/&U,BTFw-/&ZeVnLIqe-", "mail/台北/日本語", std::nullopt},
  };
  for (const auto& e : expected) {
    const FolderInfo* f = find(e.path);
    ASSERT_NE(f, nullptr) << e.path;
    EXPECT_EQ(f->name, e.name);
    EXPECT_EQ(f->id, "list:" + e.path);
    EXPECT_EQ(f->accountId, "list");
    EXPECT_EQ(f->specialUse, e.use) << e.path;
    EXPECT_TRUE(f->subscribed) << e.path;
  }
  // This is how the inbox gets its role after all: from its name, in a second step outside the
  // listing.
  EXPECT_EQ(guess_special_use_from_name(find("INBOX")->name), SpecialUse::inbox);
}

TEST_F(ImapOperationsIntegration, StatusFollowsDeliveries) {
  auto backend = login("status");
  FolderInfo inbox = folder(*backend, "status", "INBOX");
  EXPECT_NE(inbox.uidValidity, 0u);
  auto empty = await_task(rt_, backend->folder_status("status", inbox));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->uid_validity, inbox.uidValidity);
  EXPECT_EQ(empty->highest_uid, 0u);
  // The starting point for the rounds below. Each round must exceed the value of the one before,
  // not just this first one.
  uint64_t modseq = empty->highest_modseq;
  // Two rounds on the same login, so that the second shows STATUS following a change made after
  // the mailbox had already been asked about. The highest UID must be that of the last message
  // delivered, and UIDVALIDITY must not move.
  for (int delivered : {3, 2}) {
    std::vector<SeedMessage> seeds;
    for (int i = 0; i < delivered; ++i) seeds.push_back({message_text(i), {}, {}});
    auto uids = server_->append("status@example.test", "INBOX", seeds);
    ASSERT_TRUE(uids) << uids.error();
    auto status = await_task(rt_, backend->folder_status("status", inbox));
    ASSERT_TRUE(status) << mail::format_mail_error(status.error());
    EXPECT_EQ(status->uid_validity, inbox.uidValidity);
    EXPECT_EQ(status->highest_uid, uids->back());
    EXPECT_GT(status->highest_modseq, modseq) << "a delivery raises HIGHESTMODSEQ";
    modseq = status->highest_modseq;
  }
  auto missing = await_task(rt_, backend->folder_status("status", path_only("Nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, mail::MailErrorKind::Protocol);
}

// What the resync's skip relies on, on the real server: HIGHESTMODSEQ stays
// while nothing changes (our own reads and another session's SELECT
// included) and rises on a flag change by another session, on an expunge by
// another session and on a delivery. A server without CONDSTORE gives 0.
TEST_F(ImapOperationsIntegration, HighestModseqMovesOnlyWithChanges) {
  std::vector<SeedMessage> seeds;
  for (int i = 0; i < 4; ++i) seeds.push_back({message_text(i), {}, {}});
  auto uids = server_->append("modseq@example.test", "INBOX", seeds);
  ASSERT_TRUE(uids) << uids.error();
  auto backend = login("modseq");
  FolderInfo inbox = folder(*backend, "modseq", "INBOX");
  // Asks the server afresh on each call. A failure is recorded and gives 0, which the comparisons
  // below then also reject.
  auto status = [&] {
    auto s = await_task(rt_, backend->folder_status("modseq", inbox));
    EXPECT_TRUE(s) << mail::format_mail_error(s.error());
    return s ? s->highest_modseq : 0;
  };
  const uint64_t first = status();
  // Stops the test here if the server reports no mod-sequence, since with zeros the checks that
  // nothing changed would pass without proving anything.
  ASSERT_GT(first, 0u) << "Dovecot announces CONDSTORE at login" << server_->log();
  auto read = await_task(rt_, backend->refresh_flags("modseq", inbox, *uids));
  ASSERT_TRUE(read);
  auto other = other_client("modseq", *server_);
  ASSERT_TRUE(other.imap("o1", "SELECT INBOX"));
  EXPECT_EQ(status(), first) << "reads change nothing";

  ASSERT_TRUE(other.imap("o2", fmt::format("UID STORE {} +FLAGS (\\Flagged)", (*uids)[1])));
  const uint64_t flagged = status();
  EXPECT_GT(flagged, first) << "another session's flag change";
  // Asking again gives the same number, so the STATUS exchange does not itself raise what it
  // measures.
  EXPECT_EQ(status(), flagged);

  ASSERT_TRUE(other.imap("o3", fmt::format("UID STORE {} +FLAGS (\\Deleted)", (*uids)[2])));
  // Setting \Deleted is a flag change and raises the number by itself. The value is therefore
  // taken again before the EXPUNGE, so that the rise after it can only come from the expunge.
  const uint64_t marked = status();
  EXPECT_GT(marked, flagged);
  ASSERT_TRUE(other.imap("o4", "EXPUNGE"));
  const uint64_t expunged = status();
  EXPECT_GT(expunged, marked) << "another session's expunge";

  auto more = server_->append("modseq@example.test", "INBOX", SeedMessage{message_text(9), {}, {}});
  ASSERT_TRUE(more) << more.error();
  EXPECT_GT(status(), expunged) << "a delivery";

  kiv::testing::DovecotOptions options;
  options.users = {{"modseq@example.test", "modseq-secret"}};
  // QRESYNC has to go as well, because it implies CONDSTORE: a server that announces only QRESYNC
  // still supports mod-sequences.
  options.drop_capabilities = {"CONDSTORE", "QRESYNC"};
  auto plain = DovecotServer::start(options);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(plain->append("modseq@example.test", "INBOX", seeds));
  auto plain_backend = login("modseq", *plain);
  FolderInfo plain_inbox = folder(*plain_backend, "modseq", "INBOX");
  auto without = await_task(rt_, plain_backend->folder_status("modseq", plain_inbox));
  ASSERT_TRUE(without) << mail::format_mail_error(without.error());
  // A missing mod-sequence is reported as 0 and not as an error, and the rest of the status still
  // arrives. The mailbox is new on this server, so its four messages have the UIDs 1 to 4.
  EXPECT_EQ(without->highest_modseq, 0u);
  EXPECT_EQ(without->highest_uid, 4u);
}

TEST_F(ImapOperationsIntegration, FiftyMessageWindowIsByteExactWithFlags) {
  std::vector<SeedMessage> seeds;
  // The different divisors give many combinations: message 0 is flagged, draft and answered, while
  // message 35 is seen, flagged and draft. \Answered is stored on the server but has no field in
  // MessageFlags, so it must not show up in the comparison below.
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> flags;
    if (i % 2) flags.push_back("\\Seen");
    if (i % 5 == 0) flags.push_back("\\Flagged");
    if (i % 7 == 0) flags.push_back("\\Draft");
    if (i % 3 == 0) flags.push_back("\\Answered");
    seeds.push_back({message_text(i), flags, {}});
  }
  auto uids = server_->append("fetch@example.test", "INBOX", seeds);
  ASSERT_TRUE(uids) << uids.error();
  ASSERT_EQ(uids->size(), 50u);

  auto backend = login("fetch");
  // Only the path is set here. The fetch works from the path and the UID window, without a
  // UIDVALIDITY from an earlier STATUS.
  FolderInfo inbox;
  inbox.path = "INBOX";
  auto fetched =
      await_task(rt_, backend->fetch_messages("fetch", inbox, uids->front(), uids->back()));
  ASSERT_TRUE(fetched) << mail::format_mail_error(fetched.error());
  ASSERT_EQ(fetched->size(), 50u);
  // Compares by position, which also checks that the messages come back in the order they were
  // appended. The flags are worked out again from the index by the rules used for seeding.
  for (size_t i = 0; i < 50; ++i) {
    const auto& m = (*fetched)[i];
    EXPECT_EQ(m.uid, (*uids)[i]);
    EXPECT_EQ(m.raw, seeds[i].bytes) << "message " << i;
    EXPECT_EQ(m.flags, (mail::MessageFlags{i % 2 == 1, i % 5 == 0, false, i % 7 == 0})) << i;
  }
  // BODY.PEEK leaves \Seen alone.
  auto other = other_client("fetch", *server_);
  // Message 0 was stored without \Seen, so the flag could only have come from the fetch above. A
  // plain BODY[] would have set it, and the user's unread mail would turn read just by syncing.
  EXPECT_EQ(flags_seen_by(other, "INBOX", (*uids)[0]).find("\\Seen"), std::string::npos);

  // A window above the highest UID is empty, not an error.
  auto above =
      await_task(rt_, backend->fetch_messages("fetch", inbox, uids->back() + 1, uids->back() + 10));
  ASSERT_TRUE(above);
  EXPECT_TRUE(above->empty());
}

TEST_F(ImapOperationsIntegration, FlagWritesKeepFlagsThatAnotherClientSet) {
  auto uid = server_->append("flags@example.test", "INBOX", SeedMessage{message_text(1), {}, {}});
  ASSERT_TRUE(uid);
  auto other = other_client("flags", *server_);
  ASSERT_TRUE(other.imap("w1", "SELECT INBOX"));
  // One system flag and one keyword that MessageFlags cannot express. The backend cannot know
  // about them, so it can keep them only by adding and removing single flags.
  auto stored = other.imap("w2", fmt::format("UID STORE {} +FLAGS (\\Answered $Work)", *uid));
  ASSERT_TRUE(stored && stored->back().starts_with("w2 OK"));

  auto backend = login("flags");
  FolderInfo inbox = folder(*backend, "flags", "INBOX");
  auto set =
      await_task(rt_, backend->store_flags("flags", inbox, {*uid}, {true, true, false, false}));
  ASSERT_TRUE(set) << mail::format_mail_error(set.error());
  auto line = flags_seen_by(other, "INBOX", *uid);
  for (auto flag : {"\\Seen", "\\Flagged", "\\Answered", "$Work"})
    EXPECT_NE(line.find(flag), std::string::npos) << flag << " in " << line;

  // Clearing ours leaves theirs.
  auto cleared = await_task(rt_, backend->store_flags("flags", inbox, {*uid}, {}));
  ASSERT_TRUE(cleared) << mail::format_mail_error(cleared.error());
  line = flags_seen_by(other, "INBOX", *uid);
  EXPECT_EQ(line.find("\\Seen"), std::string::npos) << line;
  EXPECT_EQ(line.find("\\Flagged"), std::string::npos) << line;
  EXPECT_NE(line.find("\\Answered"), std::string::npos) << line;
  EXPECT_NE(line.find("$Work"), std::string::npos) << line;

  // Writing what is already there still finds the message.
  EXPECT_TRUE(await_task(rt_, backend->store_flags("flags", inbox, {*uid}, {})));

  // UID 999 does not exist and is simply missing from the answer. The entry for the real message
  // has no flags set, although \Answered and $Work are still there, because neither has a field.
  auto refreshed = await_task(rt_, backend->refresh_flags("flags", inbox, {*uid, 999}));
  ASSERT_TRUE(refreshed) << mail::format_mail_error(refreshed.error());
  EXPECT_EQ(*refreshed, (std::vector<UidFlags>{{*uid, {}}}));

  // A server accepts UID STORE for a UID that does not exist and just does nothing. Success of the
  // command is thus no proof, and the backend has to find out by itself that the message is gone.
  auto gone =
      await_task(rt_, backend->store_flags("flags", inbox, {999}, {true, false, false, false}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), MailError::not_found("Message no longer exists"));

  // A UID means something only together with its UIDVALIDITY. With the value off by one, the same
  // number could denote another message, so the write must be refused; the last check confirms
  // that \Seen did not reach the server.
  FolderInfo stale = inbox;
  stale.uidValidity += 1;
  auto changed =
      await_task(rt_, backend->store_flags("flags", stale, {*uid}, {true, false, false, false}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), MailError::protocol("Mailbox identity changed before flag write"));
  EXPECT_EQ(flags_seen_by(other, "INBOX", *uid).find("\\Seen"), std::string::npos);
}

TEST_F(ImapOperationsIntegration, ExpungeRemovesOnlyTheListedMessages) {
  std::vector<SeedMessage> seeds = {
      {message_text(1), {}, {}}, {message_text(2), {}, {}}, {message_text(3), {}, {}}};
  auto uids = server_->append("expunge@example.test", "INBOX", seeds);
  ASSERT_TRUE(uids);
  // Another client marks the third for deletion without expunging it.
  auto other = other_client("expunge", *server_);
  ASSERT_TRUE(other.imap("w1", "SELECT INBOX"));
  // This message is the trap: a plain EXPUNGE, which removes whatever is marked \Deleted, would
  // take it along with the one asked for.
  ASSERT_TRUE(other.imap("w2", fmt::format("UID STORE {} +FLAGS (\\Deleted)", (*uids)[2])));

  auto backend = login("expunge");
  FolderInfo inbox = folder(*backend, "expunge", "INBOX");
  auto done = await_task(rt_, backend->expunge("expunge", inbox, {(*uids)[0]}));
  ASSERT_TRUE(done) << mail::format_mail_error(done.error());
  // The window covers all three UIDs. The second message was never touched, and the third must
  // still be there with the other client's \Deleted mark.
  auto left = await_task(rt_, backend->fetch_messages("expunge", inbox, 1, (*uids)[2]));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].uid, (*uids)[1]);
  EXPECT_EQ((*left)[1].uid, (*uids)[2]);
  EXPECT_TRUE((*left)[1].flags.deleted);
}

TEST_F(ImapOperationsIntegration, MoveWithMoveAndWithTheCopyPath) {
  // The same steps run on both servers, so that the two ways of moving are held to one result. The
  // address tells which server it is.
  for (const DovecotServer* server : {&*server_, &*no_move_}) {
    bool has_move = server == &*server_;
    SCOPED_TRACE(has_move ? "MOVE" : "copy path");
    // Messages 1 and 3 are moved and 2 stays, so the UIDs do not form one run. Message 1 carries
    // \Seen, the others no flags.
    std::vector<SeedMessage> seeds = {
        {message_text(1), {"\\Seen"}, {}}, {message_text(2), {}, {}}, {message_text(3), {}, {}}};
    auto uids = server->append("move@example.test", "INBOX", seeds);
    ASSERT_TRUE(uids) << uids.error();
    // The quotes in the name make the destination pass through the escaping on a real server, not
    // just in the text comparison.
    ASSERT_TRUE(server->create_mailbox("move@example.test", "Old \"mail\""));

    auto backend = login("move", *server);
    // The server's own capability list decides the method.
    auto caps = await_task(
        rt_, backend->run_operation<std::vector<std::string>>("move", [](ImapSession& session) {
          // Runs a raw command inside the backend's own session. The tag must come from
          // next_tag(), since the session matches replies to commands by it. A failed command
          // gives an empty list, which the UIDPLUS check below would catch.
          auto done = session.run(*capability_command(session.next_tag()));
          EXPECT_TRUE(done);
          return std::expected<std::vector<std::string>, MailError>(
              done ? capability_atoms_of(done->untagged) : std::vector<std::string>{});
        }));
    ASSERT_TRUE(caps);
    EXPECT_EQ(announces(*caps, "MOVE"), has_move);
    EXPECT_TRUE(announces(*caps, "UIDPLUS"));

    FolderInfo inbox = folder(*backend, "move", "INBOX");
    FolderInfo archive = folder(*backend, "move", "Old \"mail\"");
    auto moved = await_task(
        rt_, backend->imap_move_messages("move", inbox, archive, {(*uids)[2], (*uids)[0]}));
    ASSERT_TRUE(moved) << mail::format_mail_error(moved.error()) << server->log();

    auto stayed = await_task(rt_, backend->fetch_messages("move", inbox, 1, (*uids)[2]));
    ASSERT_TRUE(stayed);
    ASSERT_EQ(stayed->size(), 1u);
    EXPECT_EQ((*stayed)[0].raw, seeds[1].bytes);
    auto arrived = await_task(rt_, backend->fetch_messages("move", archive, 1, 100));
    ASSERT_TRUE(arrived);
    ASSERT_EQ(arrived->size(), 2u);
    std::vector<std::string> raws = {(*arrived)[0].raw, (*arrived)[1].raw};
    // The order in the destination is not part of what is promised, so both sides are sorted and
    // compared as sets of bodies.
    std::sort(raws.begin(), raws.end());
    std::vector<std::string> want = {seeds[0].bytes, seeds[2].bytes};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(raws, want);
    // On the copy path the originals are marked \Deleted. COPY carries flags along, so marking
    // them before the copy would make the new messages arrive marked for deletion.
    for (const auto& m : *arrived) EXPECT_FALSE(m.flags.deleted);

    // A move onto itself is refused before anything is sent.
    auto refused = await_task(rt_, backend->imap_move_messages("move", inbox, inbox, {1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MailError::invalid_argument("Invalid message move"));
    ASSERT_TRUE(await_task(rt_, backend->close("move")));
  }
}

TEST_F(ImapOperationsIntegration, IdleSeesADeliveryAndEndsAtTheCap) {
  auto backend = login("idle");
  FolderInfo inbox = folder(*backend, "idle", "INBOX");

  // Nothing happens: the wait ends at the (shortened) cap.
  auto started = std::chrono::steady_clock::now();
  auto quiet = await_task(rt_, backend->imap_idle("idle", inbox, {1500ms}));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(quiet) << mail::format_mail_error(quiet.error());
  EXPECT_EQ(*quiet, IdleOutcome::TimedOut);
  // The lower bound shows that the wait lasted until the cap, so the outcome is no early return.
  // The upper one leaves room for a slow machine.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);

  // A delivery 700 ms into the wait is seen within about a second.
  std::promise<std::chrono::steady_clock::time_point> delivered;
  // The thread hands over the moment the delivery was finished. The delay checked below thus
  // starts there and does not include the 700 ms pause or the time the append took.
  std::thread deliverer([&] {
    std::this_thread::sleep_for(700ms);
    auto uid = server_->append("idle@example.test", "INBOX", SeedMessage{message_text(9), {}, {}});
    EXPECT_TRUE(uid);
    delivered.set_value(std::chrono::steady_clock::now());
  });
  // The cap of 20 seconds lies far beyond the delivery, so reaching it cannot be confused with
  // seeing the change.
  auto changed = await_task(rt_, backend->imap_idle("idle", inbox, {20s}));
  auto seen = std::chrono::steady_clock::now();
  // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program. The time of the change was taken just
  // above, so waiting here does not distort it.
  deliverer.join();
  ASSERT_TRUE(changed) << mail::format_mail_error(changed.error());
  EXPECT_EQ(*changed, IdleOutcome::MailboxChanged);
  EXPECT_LT(seen - delivered.get_future().get(), 1500ms);

  // The session is still good for the next operation.
  auto status = await_task(rt_, backend->folder_status("idle", inbox));
  ASSERT_TRUE(status) << mail::format_mail_error(status.error());
  EXPECT_EQ(status->highest_uid, 1u);
}

TEST_F(ImapOperationsIntegration, OneAccountsIdleHoldsUpNoOtherAccount) {
  using Clock = std::chrono::steady_clock;
  // Both accounts in one session map, as the application keeps them.
  ImapClientOptions o;
  o.tls = *platform::TlsConfig::with_trust_anchors(server_->ca_file());
  ImapBackend backend(create_imap_session_pool(o), rt_);
  std::map<std::string, AccountConfig> accounts;
  for (std::string user : {"busy", "other"}) {
    accounts[user] = testing::imap_account(user, "localhost", server_->tls_port(), TlsMode::ssl);
    auto in = backend.imap_login(accounts[user], user + "@example.test", user + "-secret");
    ASSERT_TRUE(in) << mail::format_mail_error(in.error());
  }
  // Both folders are looked up before the IDLE starts. A STATUS for "busy" afterwards would have
  // to wait for the IDLE to end.
  FolderInfo busy = folder(backend, "busy", "INBOX");
  FolderInfo other = folder(backend, "other", "INBOX");

  // Long enough that a loaded machine still finishes the other account's
  // work inside it: what is checked is that the work ends while the IDLE
  // runs, not how fast.
  constexpr auto kIdle = 8s;
  // Taken before the IDLE is launched, so the measured time is never shorter than the wait itself,
  // and the later check against kIdle holds.
  auto idle_started = Clock::now();
  // launch::async forces a thread of its own; a deferred call would not start until get(). The
  // future is declared after the backend and the folder, so on an early return it is destroyed
  // first, and its destructor waits for the call that still uses them.
  auto idling = std::async(std::launch::async, [&] {
    return await_task(rt_, backend.imap_idle("busy", busy, {kIdle}));
  });
  // Time for SELECT, CAPABILITY and IDLE to go out; were they later, the
  // checks below would still hold.
  std::this_thread::sleep_for(500ms);
  // Both halves are needed: the clock shows that the cap has not been reached, and the future
  // shows that the IDLE has not returned early for some other reason.
  auto still_idling = [&] {
    return Clock::now() - idle_started < kIdle &&
           idling.wait_for(0s) == std::future_status::timeout;
  };

  auto status = await_task(rt_, backend.folder_status("other", other));
  ASSERT_TRUE(status) << mail::format_mail_error(status.error());
  EXPECT_TRUE(still_idling()) << "the other account's status waited for the IDLE";

  EXPECT_TRUE(backend.has_usable_session(accounts["other"]));
  EXPECT_TRUE(backend.has_session("busy"));
  // A logout changes the shared session map, so it is a likely place to block. It must go through
  // while the other account's session is in use, and must remove only its own.
  backend.logout("other");
  EXPECT_FALSE(backend.has_session("other"));
  EXPECT_TRUE(still_idling()) << "all of it while the IDLE still ran";

  // The waiting account's own work waits for its IDLE, then runs.
  auto own = await_task(rt_, backend.folder_status("busy", busy));
  // This STATUS can have returned only after the IDLE gave the session back, so at least the full
  // 8 seconds have passed. The outcome read below confirms that the IDLE ran to its cap and was
  // not cut short by the request.
  EXPECT_GE(Clock::now() - idle_started, kIdle);
  ASSERT_TRUE(own) << mail::format_mail_error(own.error());
  auto idled = idling.get();
  ASSERT_TRUE(idled) << mail::format_mail_error(idled.error());
  EXPECT_EQ(*idled, IdleOutcome::TimedOut);
}

TEST_F(ImapOperationsIntegration, AppendToSentThenFindItAgain) {
  auto backend = login("sent");
  FolderInfo sent = folder(*backend, "sent", "Sent");
  std::string message = message_text(4, "X-KIV-DELIVERY-ID: kiv-delivery-42\r\n");
  ASSERT_TRUE(await_task(rt_, backend->append("sent", sent, message)));
  std::string yv = message_text(5, "X-YV-MSGID: <yv-77>\r\n");
  ASSERT_TRUE(await_task(rt_, backend->append("sent", sent, yv)));

  auto found = await_task(rt_, backend->verify_sent_message("sent", sent, "kiv-delivery-42"));
  ASSERT_TRUE(found) << mail::format_mail_error(found.error());
  // Two levels of result: the expected says whether the search worked, the optional whether it
  // found a message. Not found is an answer, not an error.
  ASSERT_TRUE(found->has_value());
  auto by_yv = await_task(rt_, backend->verify_sent_message("sent", sent, "yv-77"));
  ASSERT_TRUE(by_yv && by_yv->has_value());
  // The id is given without angle brackets, although the header has them. It must lead to the same
  // UID as the delivery id, since both are in the first message.
  auto by_message_id =
      await_task(rt_, backend->verify_sent_message("sent", sent, "m4@example.test"));
  ASSERT_TRUE(by_message_id && by_message_id->has_value());
  EXPECT_EQ(**by_message_id, **found);
  // IMAP's header search ignores case, so the server may well offer the message for this id. The
  // result must still be empty, because the id has to match exactly.
  auto none = await_task(rt_, backend->verify_sent_message("sent", sent, "KIV-DELIVERY-42"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // A window of one UID. It shows that the UID found belongs to the very message that was
  // appended, byte for byte, and that the append stored it as seen.
  auto stored = await_task(rt_, backend->fetch_messages("sent", sent, **found, **found));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].raw, message);
  EXPECT_TRUE((*stored)[0].flags.seen);

  auto nowhere = await_task(rt_, backend->append("sent", path_only("Missing"), message));
  ASSERT_FALSE(nowhere);
  // The server's reason comes with the refusal (Dovecot adds its timing).
  EXPECT_EQ(nowhere.error().kind, mail::MailErrorKind::Protocol);
  EXPECT_TRUE(nowhere.error().detail.starts_with(
      "could not append mail to mailbox: no response: [trycreate] mailbox doesn't exist: missing"))
      << nowhere.error().detail;
  // The session survived the refusal.
  EXPECT_TRUE(await_task(rt_, backend->folder_status("sent", sent)));
}

TEST_F(ImapOperationsIntegration, MailboxNamesWithAmpersandOrCjkReachTheSameMailbox) {
  struct Case {
    std::string name;  // as a user types it
    std::string wire;  // as the server lists it
  };
  // In the wire form an ampersand starts an encoded section, so a literal one is written "&-".
  // Text outside ASCII is encoded between "&" and "-".
  const Case cases[] = {
      {"Tom & Jerry", "Tom &- Jerry"},
      {"\xE5\xB7\xB2\xE5\x8F\x91\xE9\x80\x81", "&XfJT0ZAB-"},  // 已发送
  };
  // The whole sequence runs on both servers, because the destination name goes out in UID MOVE on
  // one and in UID COPY on the other.
  for (DovecotServer* server : {&*server_, &*no_move_}) {
    bool has_move = server == &*server_;
    SCOPED_TRACE(has_move ? "MOVE" : "copy path");
    auto backend = login("names", *server);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.wire);
      auto created = await_task(rt_, backend->create_folder("names", c.name));
      ASSERT_TRUE(created) << mail::format_mail_error(created.error()) << server->log();
      auto folders = await_task(rt_, backend->imap_list_folders("names"));
      ASSERT_TRUE(folders) << mail::format_mail_error(folders.error());
      // Created by the typed name but looked up by the encoded path, so a name sent without
      // encoding would not be found here.
      auto listed = std::find_if(folders->begin(), folders->end(),
                                 [&](const FolderInfo& f) { return f.path == c.wire; });
      ASSERT_NE(listed, folders->end());
      EXPECT_EQ(listed->name, c.name);

      // SELECT and STATUS by the listed path and by the typed name alike.
      FolderInfo by_path = folder(*backend, "names", c.wire);
      // The typed name is used as a path here, while the line above uses the encoded one. Both
      // must be accepted, so a path already encoded must not be encoded again: "&-" would turn
      // into "&--" and name another mailbox.
      FolderInfo by_name = folder(*backend, "names", c.name);
      ASSERT_NE(by_path.uidValidity, 0u);
      EXPECT_EQ(by_name.uidValidity, by_path.uidValidity);

      // APPEND, then MOVE (or COPY) from the inbox into it.
      auto before = await_task(rt_, backend->folder_status("names", by_path));
      ASSERT_TRUE(before);
      ASSERT_TRUE(await_task(rt_, backend->append("names", by_name, message_text(11))));
      auto uid =
          server->append("names@example.test", "INBOX", SeedMessage{message_text(12), {}, {}});
      ASSERT_TRUE(uid) << uid.error();
      FolderInfo inbox = folder(*backend, "names", "INBOX");
      auto moved = await_task(rt_, backend->imap_move_messages("names", inbox, by_name, {*uid}));
      ASSERT_TRUE(moved) << mail::format_mail_error(moved.error());
      auto after = await_task(rt_, backend->folder_status("names", by_path));
      ASSERT_TRUE(after);
      // The appended message and the moved one each take a UID in the destination. A higher count
      // would mean a copy made twice, a lower one a message that went to another mailbox.
      EXPECT_EQ(after->highest_uid, before->highest_uid + 2);
      auto arrived = await_task(
          rt_,
          backend->fetch_messages("names", by_path, before->highest_uid + 1, after->highest_uid));
      ASSERT_TRUE(arrived);
      ASSERT_EQ(arrived->size(), 2u);
      // The append finished before the move began, so message 11 has the lower UID. The expected
      // texts are simply built again from their numbers.
      EXPECT_EQ((*arrived)[0].raw, message_text(11));
      EXPECT_EQ((*arrived)[1].raw, message_text(12));
    }
  }
}

TEST_F(ImapOperationsIntegration, OperationsWithoutALoginConnectNothing) {
  // No account has been logged in, so the backend has neither an address nor credentials to
  // connect with. The operation must report the missing session, not try to open one.
  ImapBackend backend(create_imap_session_pool(), rt_);
  auto r = await_task(rt_, backend.imap_list_folders("nobody"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::not_found("session not established; call login first"));
  // An empty refresh answers without a session.
  auto empty = await_task(rt_, backend.refresh_flags("nobody", FolderInfo{}, {}));
  // With no UIDs there is nothing to ask the server, so the result is an empty list even for an
  // account that is unknown.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kiv::imap
