// The folder and message operations against scripted servers on loopback,
// for what Dovecot will not do: no MOVE and no UIDPLUS, noise before a
// continuation, refusals at each step, a connection dropped mid-FETCH, IDLE
// keep-alives and odd IDLE answers.
#include "mail-imap/operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "mail-core/mail_error.h"
#include "platform/tcp_stream.h"
#include "platform/tls_stream.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::imap {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using mail::MailError;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// What the client sent, line by line (literal bytes as they came).
class OperationsTranscript {
 public:
  // A failed read is recorded too, as the error text in angle brackets, so a connection that ends
  // too early shows up in the compared transcript instead of leaving a gap.
  std::string line(ScriptedConnection& c) {
    auto l = c.read_line();
    std::string text = l ? *l : "<" + l.error() + ">";
    add(text);
    return text;
  }
  // Collects exactly `n` bytes over as many reads as they take, and gives back fewer if a read
  // fails. The whole run becomes one transcript entry even when it contains line breaks, so a
  // literal compares as a single string.
  std::string bytes(ScriptedConnection& c, size_t n) {
    std::string out;
    while (out.size() < n) {
      auto got = c.read_some(n - out.size());
      if (!got) break;
      out += *got;
    }
    add(out);
    return out;
  }
  // The script runs on the server's side while the test body reads the lines, so each access to
  // `lines_` takes the mutex.
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(text));
  }
  // Everything, once the client has closed the connection.
  Lines wait() {
    // A promise hands out its future once, so `wait` may be called a single time per transcript; a
    // second call throws. The result of the wait is dropped: after 10 seconds the lines recorded
    // so far are returned and the comparison in the test fails on them.
    finished_.get_future().wait_for(10s);
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Public because `serve` fulfils it from the connection handler, after the last line has been
  // added.
  std::promise<void> finished_;
  // Set by a script that ends the connection itself when it returns.
  bool hang_up = false;

 private:
  std::mutex mutex_;
  Lines lines_;
};

using Script = std::function<void(ScriptedConnection&, OperationsTranscript&)>;

// The server's handler holds its own reference to the transcript, so the lines stay valid
// whichever of the two members goes first. Keep this object alive for as long as a session is
// connected to it.
struct Scripted {
  std::unique_ptr<ScriptedServer> server;
  std::shared_ptr<OperationsTranscript> transcript;
};

// Runs `script` for the one connection, then records whatever else the
// client sends until it closes.
Scripted serve(Script script, kiv::testing::ScriptedServerOptions options = {}) {
  auto t = std::make_shared<OperationsTranscript>();
  auto server = ScriptedServer::start(
      [t, script](ScriptedConnection& c) {
        // Bounds the script's reads, so a client that stays silent ends the script with a recorded
        // error instead of hanging the test.
        c.timeout = 3000ms;
        script(c, *t);
        // Catches commands the script did not expect. This is what lets a test claim that nothing
        // more was sent: a surplus command lands in the transcript and breaks the comparison. With
        // `hang_up` set the loop is skipped and the handler returns at once.
        while (!t->hang_up) {
          auto l = c.read_line();
          if (!l) break;
          t->add(*l);
        }
        // Fulfilling the promise a second time would throw, which is why a server made here is
        // meant for one connection. Tests that open several sessions start a server for each.
        t->finished_.set_value();
      },
      std::move(options));
  EXPECT_TRUE(server) << server.error();
  return {std::move(*server), t};
}

// Opens a plaintext session to the scripted server. The caller's limits are kept except
// `read_timeout`, which is overwritten with 3 seconds to match the socket timeouts, so a test
// cannot choose its own read timeout through `limits`.
ImapSession connect(const Scripted& s, CommandLimits limits = {}) {
  auto tcp = platform::connect_with_timeout(s.server->host(), s.server->port());
  EXPECT_TRUE(tcp);
  EXPECT_TRUE(platform::set_socket_timeouts(tcp->socket(), 3000ms, 3000ms));
  limits.read_timeout = 3000ms;
  return ImapSession(std::make_unique<platform::TcpStream>(std::move(*tcp)), {}, {}, limits);
}

// The default UIDVALIDITY of 7 is the one `kSelected` announces, so a plain `folder("INBOX")`
// passes the identity checks. Tests pass 0 for a folder whose identity is not known, or another
// number for one that has changed.
mail::FolderInfo folder(std::string path, uint32_t uid_validity = 7) {
  mail::FolderInfo f;
  // Must come before `path` is moved from below, or the id would be built from a moved-from
  // string.
  f.id = "acc:" + path;
  f.accountId = "acc";
  f.path = std::move(path);
  f.uidValidity = uid_validity;
  return f;
}

// Answers one command with `untagged` and a tagged OK.
void answer(ScriptedConnection& c, OperationsTranscript& t, const std::string& untagged,
            const std::string& status = "OK done") {
  // The tag is what precedes the first space, so "a2 SELECT ..." is answered with "a2 OK done".
  // Scripts therefore need no tag counting as long as they use this helper. `untagged` must bring
  // its own line ends, as the tagged line is appended directly to it.
  std::string line = t.line(c);
  std::string tag = line.substr(0, line.find(' '));
  c.send(untagged + tag + " " + status + "\r\n");
}

// The answer to SELECT for most scripts. It names no UIDNEXT and no mod-sequence, so whatever a
// test expects of those has to come from another answer.
const std::string kSelected = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n";

// Without either extension the only way to remove the originals would be a plain EXPUNGE, which
// also removes messages that others have marked as deleted. The capability question comes first,
// so the refusal happens before a folder is selected or a copy made.
TEST(ImapOperations, MoveWithoutMoveOrUidplusSendsOnlyCapability) {
  auto s = serve([](auto& c, auto& t) { answer(c, t, "* CAPABILITY IMAP4rev1 IDLE\r\n"); });
  {
    auto session = connect(s);
    auto r = move_messages(session, folder("INBOX"), folder("Archive"), {7, 2, 7});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MailError::protocol("Server cannot safely move selected messages"));
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 CAPABILITY"}));
}

// The UID list goes out just as the caller gave it, 7,2,7, unsorted and with the repeat, and
// identically in all three commands. COPY comes before the delete mark and the expunge, so a
// failure on the way leaves the originals or a duplicate, not a loss. Quotes in the target's name
// are escaped with backslashes.
TEST(ImapOperations, MoveWithUidplusCopiesMarksAndExpungesTheSameSet) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
    answer(c, t, kSelected);
    answer(c, t, "", "OK [COPYUID 9 7,2 20:21] copied");
    answer(c, t, "* 1 FETCH (FLAGS (\\Deleted))\r\n");
    answer(c, t, "* 2 EXPUNGE\r\n* 1 EXPUNGE\r\n");
  });
  {
    auto session = connect(s);
    auto r = move_messages(session, folder("INBOX"), folder("My \"Old\" Mail"), {7, 2, 7});
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{
                                      "a1 CAPABILITY",
                                      "a2 SELECT \"INBOX\"",
                                      "a3 UID COPY 7,2,7 \"My \\\"Old\\\" Mail\"",
                                      "a4 UID STORE 7,2,7 +FLAGS.SILENT (\\Deleted)",
                                      "a5 UID EXPUNGE 7,2,7",
                                  }));
}

TEST(ImapOperations, MoveStopsAtTheFirstRefusalOrIdentityChange) {
  // UID EXPUNGE refused: the copies stay, the error reaches the caller.
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, "* CAPABILITY UIDPLUS\r\n");
    answer(c, t, kSelected);
    answer(c, t, "");
    answer(c, t, "");
    // The text after NO becomes the error's detail behind "no response: ". There is no rollback
    // either: the five commands counted below are all that the client sends.
    answer(c, t, "", "NO expunge failed");
  });
  {
    auto session = connect(s);
    auto r = move_messages(session, folder("INBOX"), folder("Archive"), {5});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MailError::protocol("no response: expunge failed"));
  }
  EXPECT_EQ(s.transcript->wait().size(), 5u);

  // A stored UIDVALIDITY of 0, or one the server no longer has: nothing moves.
  for (uint32_t stored : {0u, 8u}) {
    // MOVE is announced here, so only the identity check stands in the way. It needs the SELECT's
    // answer, which is why the transcript ends after that command and holds no MOVE.
    auto s2 = serve([](auto& c, auto& t) {
      answer(c, t, "* CAPABILITY MOVE\r\n");
      answer(c, t, kSelected);
    });
    {
      auto session = connect(s2);
      // Both stored values fail against the server's 7: 8 because it differs, 0 because an unknown
      // identity cannot be confirmed. `write_flags` and `fetch_window` treat 0 differently and
      // skip their check.
      auto r = move_messages(session, folder("INBOX", stored), folder("Archive"), {5});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), MailError::protocol("Mailbox identity changed before move"));
    }
    EXPECT_EQ(s2.transcript->wait(), (Lines{"a1 CAPABILITY", "a2 SELECT \"INBOX\""}));
  }
}

// The delete mark is stored before the capabilities are asked, since it is needed either way. With
// UIDPLUS the expunge names its UIDs; without it a plain EXPUNGE goes out, which removes each
// message in the folder that carries \Deleted, not just those listed.
TEST(ImapOperations, ExpungeUsesUidExpungeOnlyWithUidplus) {
  for (bool uidplus : {true, false}) {
    auto s = serve([uidplus](auto& c, auto& t) {
      answer(c, t, kSelected);
      // Only UID 30 is reported although 30 and 10 were stored, and the call still succeeds: a UID
      // missing from the reply is no error here.
      answer(c, t, "* 2 FETCH (UID 30 FLAGS (\\Deleted \\Seen))\r\n");
      answer(c, t, uidplus ? "* CAPABILITY IMAP4rev1 UIDPLUS\r\n" : "* CAPABILITY IMAP4rev1\r\n");
      answer(c, t, "* 2 EXPUNGE\r\n");
    });
    {
      auto session = connect(s);
      auto r = expunge_messages(session, folder("INBOX"), {30, 10});
      ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    }
    EXPECT_EQ(s.transcript->wait(),
              (Lines{"a1 SELECT \"INBOX\"", "a2 UID STORE 30,10 +FLAGS (\\Deleted)",
                     "a3 CAPABILITY", uidplus ? "a4 UID EXPUNGE 30,10" : "a4 EXPUNGE"}));
  }
}

TEST(ImapOperations, FlagWriteChecksIdentityAndExistence) {
  // Only the changes go out; a silent store is checked with UID FETCH (UID).
  auto s = serve([](auto& c, auto& t) {
    // The three empty answers after the SELECT are for the two stores and the follow-up fetch.
    // Neither store reports a message, so the client asks for UID 5 itself, and an empty reply to
    // that means the message is gone.
    answer(c, t, kSelected);
    answer(c, t, "");
    answer(c, t, "");
    answer(c, t, "");
  });
  {
    auto session = connect(s);
    // Values that are true go out together in one +FLAGS, those that are false in one -FLAGS. The
    // fourth value is true here and appears in neither command, as the expected transcript shows.
    auto r = write_flags(session, folder("INBOX"), {5}, {true, false, false, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MailError::not_found("Message no longer exists"));
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 SELECT \"INBOX\"", "a2 UID STORE 5 +FLAGS (\\Seen)",
                   "a3 UID STORE 5 -FLAGS (\\Flagged \\Deleted)", "a4 UID FETCH 5 (UID)"}));

  // One reported UID is enough; no follow-up fetch.
  auto ok = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    // Reports UID 6 alone, for a store of 5 and 6. The flags \Answered and $Work, which the client
    // did not write, do no harm in the reply.
    answer(c, t, "* 2 FETCH (UID 6 FLAGS (\\Seen \\Answered $Work))\r\n");
    answer(c, t, "");
  });
  {
    auto session = connect(ok);
    EXPECT_TRUE(write_flags(session, folder("INBOX"), {5, 6}, {true, false, false, false}));
  }
  // The SELECT and the two stores; a fourth entry would be the existence check that the reported
  // UID makes unnecessary.
  EXPECT_EQ(ok.transcript->wait().size(), 3u);

  // UIDVALIDITY 7 stored, 8 on the server: nothing is stored; 0 skips the check.
  auto changed = serve([](auto& c, auto& t) { answer(c, t, "* OK [UIDVALIDITY 8] x\r\n"); });
  {
    auto session = connect(changed);
    auto r = write_flags(session, folder("INBOX", 7), {5}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MailError::protocol("Mailbox identity changed before flag write"));
  }
  // The check sits between the SELECT and the first store, so flags meant for an old message
  // cannot land on a new one that was given the same UID.
  EXPECT_EQ(changed.transcript->wait(), (Lines{"a1 SELECT \"INBOX\""}));
}

// Both sides must name an identity: first the folder has none stored (0) while the server says 7,
// then the folder has 7 and the server names none. Each is refused after the SELECT, with no FETCH
// sent.
TEST(ImapOperations, FlagRefreshNeedsAKnownIdentity) {
  for (auto [stored, select_data] :
       std::vector<std::pair<uint32_t, std::string>>{{0, kSelected}, {7, "* 3 EXISTS\r\n"}}) {
    auto s = serve([select_data](auto& c, auto& t) { answer(c, t, select_data); });
    {
      auto session = connect(s);
      auto r = read_flags(session, folder("INBOX", stored), {1});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), MailError::protocol("Mailbox identity changed before flag refresh"));
    }
    EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"INBOX\""}));
  }
}

TEST(ImapOperations, FlagRefreshSelectsOnceAndAsksForRuns) {
  // Unordered, with a repeat: asked as ascending runs, at most
  // kFlagRefreshUidsPerCommand UIDs a command, under one SELECT.
  std::vector<uint32_t> uids;
  // The list holds 4100 down to 1, then 9003, 9000, 9001 and a second 5: 4103 different UIDs.
  // Sorted and cut at 4096, the first command takes 1:4096 and the second the remaining seven,
  // 4097:4100, 9000:9001 and 9003.
  for (uint32_t uid = 4100; uid >= 1; --uid) uids.push_back(uid);
  for (uint32_t uid : {9003u, 9000u, 9001u, 5u}) uids.push_back(uid);
  // The UID counts and expected command lines in this test are written out for this limit, so
  // changing the constant stops the build here and not in a puzzling comparison.
  static_assert(kFlagRefreshUidsPerCommand == 4096);
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    // UID 7777 was not asked for. Servers may send flag changes of other messages at any time, so
    // the result must leave it out.
    answer(c, t, "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 2 FETCH (UID 7777 FLAGS ())\r\n");
    answer(c, t,
           "* 3 FETCH (UID 9001 FLAGS (\\Flagged))\r\n* 4 FETCH (FLAGS (\\Seen) UID 4097)\r\n");
  });
  {
    auto session = connect(s);
    auto r = read_flags(session, folder("INBOX"), uids);
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    // Results keep the order in which the server sent them, 9001 before 4097, not the order of the
    // request. The last reply also puts FLAGS before UID, so the items of a FETCH have to be read
    // in any order.
    EXPECT_EQ(*r, (std::vector<UidFlags>{
                      {1, {.seen = true}}, {9001, {.flagged = true}}, {4097, {.seen = true}}}));
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"INBOX\"", "a2 UID FETCH 1:4096 (UID FLAGS)",
                                         "a3 UID FETCH 4097:4100,9000:9001,9003 (UID FLAGS)"}));
}

// The folder's status leaves it selected: the refresh right after it on
// the same session sends no second SELECT. Another folder's SELECT, a
// failed SELECT or another identity in between make it select again.
TEST(ImapOperations, FlagRefreshSelectsOnlyWhenTheFolderIsNotHeldSelected) {
  const std::string fetched = "* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n";
  // One answer per expected command, in order; a surplus SELECT would take the answer meant for
  // the next FETCH. `fetched` is captured by reference and is declared before the server, so it is
  // destroyed after it.
  auto s = serve([&](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t, "* STATUS \"INBOX\" (UIDVALIDITY 7 UIDNEXT 4)\r\n");
    answer(c, t, fetched);
    answer(c, t, "* OK [UIDVALIDITY 3] x\r\n");
    answer(c, t, fetched);
    answer(c, t, kSelected);
    answer(c, t, fetched);
    answer(c, t, "", "NO [NONEXISTENT] no such mailbox");
    answer(c, t, kSelected);
    answer(c, t, fetched);
    answer(c, t, kSelected);
  });
  {
    auto session = connect(s);
    ASSERT_TRUE(read_folder_status(session, "INBOX"));
    const std::vector<UidFlags> seen{{3, {.seen = true}}};
    // The first round finds INBOX still selected by the status read and sends only a3. Archive
    // needs its own SELECT (a4), and that replaces INBOX, so the third round must select again
    // (a6).
    for (const auto& [path, validity] : std::vector<std::pair<std::string, uint32_t>>{
             {"INBOX", 7}, {"Archive", 3}, {"INBOX", 7}}) {
      auto r = read_flags(session, folder(path, validity), {3});
      ASSERT_TRUE(r) << path << ": " << mail::format_mail_error(r.error());
      EXPECT_EQ(*r, seen) << path;
    }
    // In IMAP a refused SELECT leaves no folder selected, even if one was before. The session must
    // forget INBOX at this point, or the next FETCH would be sent with nothing selected; a9 shows
    // the new SELECT.
    EXPECT_FALSE(read_folder_status(session, "Gone"));
    auto after_failed = read_flags(session, folder("INBOX"), {3});
    ASSERT_TRUE(after_failed) << mail::format_mail_error(after_failed.error());
    // Held selected under UIDVALIDITY 7, asked under 8: the server is asked.
    auto other_identity = read_flags(session, folder("INBOX", 8), {3});
    ASSERT_FALSE(other_identity);
    EXPECT_EQ(other_identity.error(),
              MailError::protocol("Mailbox identity changed before flag refresh"));
  }
  EXPECT_EQ(
      s.transcript->wait(),
      (Lines{"a1 SELECT \"INBOX\"", "a2 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)",
             "a3 UID FETCH 3 (UID FLAGS)", "a4 SELECT \"Archive\"", "a5 UID FETCH 3 (UID FLAGS)",
             "a6 SELECT \"INBOX\"", "a7 UID FETCH 3 (UID FLAGS)", "a8 SELECT \"Gone\"",
             "a9 SELECT \"INBOX\"", "a10 UID FETCH 3 (UID FLAGS)", "a11 SELECT \"INBOX\""}));
}

// A pass's sizes and fetch windows after its status read go out under the
// one SELECT that read made. Another folder's SELECT in between makes the
// next window select again and check the identity; a folder without a
// known identity is always selected, its identity not checked.
TEST(ImapOperations, FetchSelectsOnlyWhenTheFolderIsNotHeldSelected) {
  // Two messages for `read_message_sizes`, which goes out as a3 without a SELECT because the
  // status read left INBOX selected.
  const std::string sizes =
      "* 1 FETCH (UID 1 RFC822.SIZE 5)\r\n* 2 FETCH (UID 2 RFC822.SIZE 5)\r\n";
  // Builds a complete FETCH reply for one message, using the UID as the sequence number as well.
  // The {5} must equal the length of "hello", or the parser would take the closing bracket for
  // part of the body or the reverse.
  auto body = [](int uid) {
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
           " FLAGS () BODY[] {5}\r\nhello)\r\n";
  };
  auto s = serve([&](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t, "* STATUS \"INBOX\" (UIDVALIDITY 7 UIDNEXT 3)\r\n");
    answer(c, t, sizes);
    answer(c, t, body(1));
    answer(c, t, body(2));
    answer(c, t, "* OK [UIDVALIDITY 3] x\r\n");
    answer(c, t, "* 1 FETCH (UID 3 FLAGS ())\r\n");
    answer(c, t, kSelected);
    answer(c, t, body(2));
    answer(c, t, body(1));
    // The identity of "Other" does not fit the stored 7. No body follows in the script, because
    // the window must fail before its FETCH.
    answer(c, t, "* OK [UIDVALIDITY 8] x\r\n");
    answer(c, t, kSelected);
    answer(c, t, body(1));
  });
  {
    auto session = connect(s);
    ASSERT_TRUE(read_folder_status(session, "INBOX"));
    auto listed = read_message_sizes(session, folder("INBOX"), 1, 2);
    ASSERT_TRUE(listed) << mail::format_mail_error(listed.error());
    EXPECT_EQ(listed->size(), 2u);
    for (uint32_t uid : {1u, 2u}) {
      auto r = fetch_window(session, folder("INBOX"), uid, uid);
      ASSERT_TRUE(r) << mail::format_mail_error(r.error());
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().uid, uid);
    }
    // Only here to replace the selected folder. The next INBOX window then pays for a SELECT (a8),
    // and the one after it goes out directly (a10).
    ASSERT_TRUE(read_flags(session, folder("Archive", 3), {3}));
    auto again = fetch_window(session, folder("INBOX"), 2, 2);
    ASSERT_TRUE(again) << mail::format_mail_error(again.error());
    EXPECT_EQ(again->size(), 1u);
    auto held = fetch_window(session, folder("INBOX"), 1, 1);
    ASSERT_TRUE(held) << mail::format_mail_error(held.error());
    // Selected under 8 while the pass knows 7: nothing is fetched.
    auto changed = fetch_window(session, folder("Other"), 1, 1);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), MailError::protocol("Mailbox identity changed before fetch"));
    // With a stored identity of 0 there is nothing to compare, so the window selects and fetches
    // whatever the server reports. `read_flags` refuses the same folder, since flags would be
    // written onto messages already stored.
    auto unknown = fetch_window(session, folder("INBOX", 0), 1, 1);
    ASSERT_TRUE(unknown) << mail::format_mail_error(unknown.error());
    EXPECT_EQ(unknown->size(), 1u);
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 SELECT \"INBOX\"", "a2 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)",
                   "a3 UID FETCH 1:2 (UID RFC822.SIZE)", "a4 UID FETCH 1:1 (BODY.PEEK[] FLAGS)",
                   "a5 UID FETCH 2:2 (BODY.PEEK[] FLAGS)", "a6 SELECT \"Archive\"",
                   "a7 UID FETCH 3 (UID FLAGS)", "a8 SELECT \"INBOX\"",
                   "a9 UID FETCH 2:2 (BODY.PEEK[] FLAGS)", "a10 UID FETCH 1:1 (BODY.PEEK[] FLAGS)",
                   "a11 SELECT \"Other\"", "a12 SELECT \"INBOX\"",
                   "a13 UID FETCH 1:1 (BODY.PEEK[] FLAGS)"}));
}

TEST(ImapOperations, FolderStatusSearchesOnlyWithoutUidNext) {
  auto s = serve([](auto& c, auto& t) {
    // The UIDNEXT in the SELECT's answer is passed over; the value is taken from STATUS. As the
    // STATUS below leaves it out, the highest UID has to come from a search of the whole folder.
    answer(c, t, "* OK [UIDVALIDITY 44] x\r\n* OK [UIDNEXT 900] ignored\r\n");
    answer(c, t, "* STATUS \"INBOX\" (MESSAGES 3)\r\n");
    answer(c, t, "* SEARCH 3 17 9\r\n");
  });
  {
    auto session = connect(s);
    auto r = read_folder_status(session, "INBOX");
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    // The second value is the highest UID: 17 is the largest of 3, 17 and 9, whatever their order.
    // When STATUS does give UIDNEXT, it is one less than that, as with 18 and 17 in the next test.
    EXPECT_EQ(*r, (FolderStatus{44, 17}));
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 SELECT \"INBOX\"", "a2 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)",
                   "a3 UID SEARCH ALL"}));
  // A refused SELECT ends it before STATUS.
  auto refused = serve([](auto& c, auto& t) { answer(c, t, "", "NO [NONEXISTENT] no such"); });
  {
    auto session = connect(refused);
    auto r = read_folder_status(session, "Gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, mail::MailErrorKind::Protocol);
  }
  EXPECT_EQ(refused.transcript->wait(), (Lines{"a1 SELECT \"Gone\""}));
}

// With CONDSTORE announced at login the SELECT asks for mod-sequences and
// the status carries HIGHESTMODSEQ (0 for NOMODSEQ); the FETCH data that
// then carries MODSEQ reads as before. Without it: the plain SELECT, and a
// HIGHESTMODSEQ the server sends anyway counts for nothing.
TEST(ImapOperations, FolderStatusReadsHighestModseqOnlyWithCondstore) {
  // `capabilities` is what login announced, `select_line` the command expected from it and
  // `highest_modseq` the value the status must carry.
  struct Case {
    std::vector<std::string> capabilities;
    std::string select_answer;
    std::string select_line;
    uint64_t highest_modseq;
  };
  // 715194045007 does not fit into 32 bits and so checks the full width. The lowercase "condstore"
  // must count as the extension, while "QRESYNC-LIKE" must not, and neither must an empty list.
  const Case cases[] = {
      {{"IMAP4rev1", "CONDSTORE"},
       "* OK [UIDVALIDITY 44] x\r\n* OK [HIGHESTMODSEQ 715194045007] x\r\n",
       "a1 SELECT \"INBOX\" (CONDSTORE)",
       715194045007u},
      {{"IMAP4rev1", "condstore"},
       "* OK [UIDVALIDITY 44] x\r\n* OK [NOMODSEQ] none\r\n",
       "a1 SELECT \"INBOX\" (CONDSTORE)",
       0},
      {{"IMAP4rev1", "CONDSTORE"},
       "* OK [UIDVALIDITY 44] x\r\n",
       "a1 SELECT \"INBOX\" (CONDSTORE)",
       0},
      {{"IMAP4rev1", "QRESYNC-LIKE"},
       "* OK [UIDVALIDITY 44] x\r\n* OK [HIGHESTMODSEQ 90] ignored\r\n",
       "a1 SELECT \"INBOX\"",
       0},
      {{},
       "* OK [UIDVALIDITY 44] x\r\n* OK [HIGHESTMODSEQ 90] ignored\r\n",
       "a1 SELECT \"INBOX\"",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select_line + " " + std::to_string(c.highest_modseq));
    auto s = serve([&](auto& conn, auto& t) {
      answer(conn, t, c.select_answer);
      answer(conn, t, "* STATUS \"INBOX\" (UIDVALIDITY 44 UIDNEXT 18)\r\n");
      // MODSEQ stands between the other items in one reply and ahead of them in the other. It has
      // to be stepped over, brackets included, without losing the UID or flags around it.
      answer(conn, t,
             "* 1 FETCH (UID 3 MODSEQ (715194045001) FLAGS (\\Seen))\r\n"
             "* 2 FETCH (MODSEQ (715194045007) UID 17 FLAGS ())\r\n");
    });
    {
      auto session = connect(s);
      // Must precede the first command: the form of the SELECT depends on this list, and the
      // transcript shows that no CAPABILITY is sent to find out.
      session.set_login_capabilities(c.capabilities);
      auto r = read_folder_status(session, "INBOX");
      ASSERT_TRUE(r) << mail::format_mail_error(r.error());
      EXPECT_EQ(*r, (FolderStatus{44, 17, c.highest_modseq}));
      auto flags = read_flags(session, folder("INBOX", 44), {3, 17});
      ASSERT_TRUE(flags) << mail::format_mail_error(flags.error());
      EXPECT_EQ(*flags, (std::vector<UidFlags>{{3, {.seen = true}}, {17, {}}}));
    }
    EXPECT_EQ(s.transcript->wait(),
              (Lines{c.select_line, "a2 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)",
                     "a3 UID FETCH 3,17 (UID FLAGS)"}));
  }
}

// With CONDSTORE and ESEARCH announced, the refresh since a mod-sequence is
// one FETCH of what changed (MODSEQ items read as before, unstored UIDs
// dropped) and one search for every UID, as a compressed set; the status's
// SELECT is kept.
TEST(ImapOperations, ChangedFlagsAreOneFetchSinceTheModseqAndOneSearchOfEveryUid) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, "* OK [UIDVALIDITY 7] x\r\n* OK [HIGHESTMODSEQ 90] x\r\n");
    answer(c, t, "* STATUS \"INBOX\" (UIDVALIDITY 7 UIDNEXT 21)\r\n");
    // UID 11 changed too but is not among the UIDs passed in, so it must not appear in the result.
    // The mod-sequences themselves are not reported to the caller.
    answer(c, t,
           "* 2 FETCH (UID 3 MODSEQ (88) FLAGS (\\Seen))\r\n"
           "* 5 FETCH (MODSEQ (90) FLAGS (\\Flagged \\Deleted) UID 9)\r\n"
           "* 6 FETCH (UID 11 FLAGS () MODSEQ (89))\r\n");
    // The tag inside must be that of the search, the fourth command here. An ESEARCH that names
    // another tag is not taken as its answer.
    answer(c, t, "* ESEARCH (TAG \"a4\") UID ALL 1:5,7,9:12\r\n");
  });
  {
    auto session = connect(s);
    session.set_login_capabilities({"IMAP4rev1", "CONDSTORE", "ESEARCH"});
    auto status = read_folder_status(session, "INBOX");
    ASSERT_TRUE(status) << mail::format_mail_error(status.error());
    EXPECT_EQ(status->highest_modseq, 90u);
    // Against the set 1:5,7,9:12 the stored 1, 2, 3 and 5 fall into the first range, 7 stands
    // alone, and 9 and 12 are the ends of the last. Only 20 is in none, so it has vanished. UIDs
    // the server has but the caller does not, such as 4 or 10, are not mentioned.
    auto r = read_changed_flags(session, folder("INBOX"), {20, 1, 2, 3, 5, 7, 9, 12}, 85);
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->changed, (std::vector<UidFlags>{{3, {.seen = true}},
                                                    {9, {.flagged = true, .deleted = true}}}));
    EXPECT_EQ((*r)->vanished, (std::vector<uint32_t>{20}));
  }
  EXPECT_EQ(
      s.transcript->wait(),
      (Lines{"a1 SELECT \"INBOX\" (CONDSTORE)", "a2 STATUS \"INBOX\" (UIDVALIDITY UIDNEXT)",
             "a3 UID FETCH 1:* (FLAGS) (CHANGEDSINCE 85)", "a4 UID SEARCH RETURN (ALL) ALL"}));
}

// The search's answers: no ALL (an empty folder), another command's ESEARCH
// beside ours, none at all (a full refresh then), a broken set; and the
// capabilities without which nothing is sent.
TEST(ImapOperations, ChangedFlagsReadTheSearchAnswerOrAskNothing) {
  // With no status read before it, the call selects the folder itself, and does so with the plain
  // SELECT even where CONDSTORE is announced.
  const Lines asked{"a1 SELECT \"INBOX\"", "a2 UID FETCH 1:* (FLAGS) (CHANGEDSINCE 5)",
                    "a3 UID SEARCH RETURN (ALL) ALL"};
  struct Case {
    const char* what;
    std::vector<std::string> capabilities;
    std::string search_answer;
    // Three results are told apart: false means an error; true with no `vanished` means the call
    // worked but has no usable answer, so the caller must refresh in full; true with a list, even
    // an empty one, is an answer to act on.
    bool ok;
    std::optional<std::vector<uint32_t>> vanished;
    Lines lines;
  };
  // The stored UIDs are 2 and 3 throughout. With no ALL both are gone. In the set 2,4 only 3 is
  // missing; taking the other tag's 8 instead would lose both. A range may be written backwards,
  // 9:7 meaning 7 to 9. In 1:2,1,4:9 the 3 falls into the gap. A plain SEARCH reply is not taken
  // as a substitute for ESEARCH.
  const Case cases[] = {
      {"no ALL",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a3\") UID\r\n",
       true,
       std::vector<uint32_t>{2, 3},
       asked},
      {"another tag's beside",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a0\") UID ALL 8\r\n* ESEARCH (TAG \"a3\") UID COUNT 2 ALL 2,4\r\n",
       true,
       std::vector<uint32_t>{3},
       asked},
      // Any set is read by the stored UIDs only, whatever it spans.
      {"every UID there is",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a3\") UID ALL 1:4294967295\r\n",
       true,
       std::vector<uint32_t>{},
       asked},
      {"ranges out of order and overlapping",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a3\") UID ALL 9:7,3,1:2,2:3\r\n",
       true,
       std::vector<uint32_t>{},
       asked},
      {"a long range below, a gap at the UID",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a3\") UID ALL 1:2,1,4:9\r\n",
       true,
       std::vector<uint32_t>{3},
       asked},
      {"no ESEARCH answer",
       {"CONDSTORE", "ESEARCH"},
       "* SEARCH 2 4\r\n",
       true,
       std::nullopt,
       asked},
      {"a broken set",
       {"CONDSTORE", "ESEARCH"},
       "* ESEARCH (TAG \"a3\") UID ALL 2:x\r\n",
       false,
       std::nullopt,
       asked},
      {"no ESEARCH", {"CONDSTORE"}, "", true, std::nullopt, {}},
      {"no CONDSTORE", {"esearch"}, "", true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool sends = !c.lines.empty();
    auto s = serve([&](auto& conn, auto& t) {
      // Returning at once leaves the connection to the recording loop in `serve`, so an empty
      // transcript really means that no command was sent.
      if (!sends) return;
      answer(conn, t, kSelected);
      answer(conn, t, "* 1 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (6))\r\n");
      answer(conn, t, c.search_answer);
    });
    {
      auto session = connect(s);
      session.set_login_capabilities(c.capabilities);
      auto r = read_changed_flags(session, folder("INBOX"), {2, 3}, 5);
      // A broken set must surface as an error and not as an empty answer: read as empty, it would
      // make every stored message look vanished.
      ASSERT_EQ(bool(r), c.ok);
      if (r) {
        ASSERT_EQ(bool(*r), bool(c.vanished));
        if (*r) {
          EXPECT_EQ((*r)->vanished, *c.vanished);
          // The changed flags are the same in each answered case, including the one where UID 2 is
          // also listed as vanished. The two lists come from separate commands and can overlap.
          EXPECT_EQ((*r)->changed, (std::vector<UidFlags>{{2, {.seen = true}}}));
        }
      }
    }
    EXPECT_EQ(s.transcript->wait(), c.lines);
  }
}

// "0 EXISTS" in the SELECT's answer already settles the lookup, so no search follows. Not finding
// the message is a success holding no value, distinct from an error.
TEST(ImapOperations, SentLookupOfAnEmptyFolderFetchesNothing) {
  auto s = serve([](auto& c, auto& t) { answer(c, t, "* 0 EXISTS\r\n"); });
  {
    auto session = connect(s);
    auto r = find_sent_message(session, "Sent", "d-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"Sent\""}));
}

TEST(ImapOperations, AppendSkipsUntaggedNoiseBeforeTheContinuation) {
  // The bare line feed is deliberate. The message must arrive byte for byte, without line ends
  // being rewritten, or the announced length would no longer match what is sent.
  std::string message = "Subject: hi\nbare LF\r\n\r\nbody\r\n";
  auto s = serve([n = message.size()](auto& c, auto& t) {
    t.line(c);
    // All three lines go out in one write. The client has to pass over two untagged ones,
    // including an OK that is not the command's own, and wait for the line starting with "+".
    c.send("* 4 EXISTS\r\n* OK [ALERT] be patient\r\n+ go ahead\r\n");
    // The two extra bytes are the line end that closes the APPEND command after its literal. Left
    // unread, they would turn up as an additional transcript entry.
    t.bytes(c, n + 2);
    c.send("* 5 EXISTS\r\na1 OK [APPENDUID 9 12] done\r\n");
  });
  {
    auto session = connect(s);
    auto r = append_message(session, "Sent", message);
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    EXPECT_FALSE(session.broken());
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 APPEND \"Sent\" (\\Seen) {" + std::to_string(message.size()) + "}",
                   message + "\r\n"}));
}

TEST(ImapOperations, AppendRefusedBeforeTheContinuationSendsNoBytes) {
  auto s = serve([](auto& c, auto& t) {
    t.line(c);
    c.send("* 4 EXISTS\r\na1 NO [TRYCREATE] no such mailbox\r\n");
  });
  {
    auto session = connect(s);
    auto r = append_message(session, "Nope", "Subject: x\r\n\r\n");
    ASSERT_FALSE(r);
    // The response code in brackets is expected in lowercase, while the text behind it keeps its
    // spelling.
    EXPECT_EQ(r.error(), MailError::protocol("could not append mail to mailbox: no response: "
                                             "[trycreate] no such mailbox"));
    EXPECT_FALSE(session.broken());  // the server waits for no literal
  }
  // "Subject: x" is 10 bytes and the two line ends are 4, hence {14}. The body is missing from the
  // transcript because the client waits for the continuation before sending it.
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 APPEND \"Nope\" (\\Seen) {14}"}));
}

TEST(ImapOperations, AppendAbandonedMidLiteralBreaksTheSession) {
  // The server reads a little of the literal, then goes away.
  std::string message(32 << 20, 'x');
  // The 32 MiB message is meant to be far more than socket buffers take, so the client is still
  // writing when the other end goes away. A small one could be handed over completely and fail
  // only later, while waiting for the answer.
  auto s = serve([](auto& c, auto& t) {
    t.line(c);
    c.send("+ go ahead\r\n");
    (void)c.read_some(1000);
    t.hang_up = true;
  });
  // Declared after the server and therefore closed before it. No inner scope is needed, since this
  // test does not wait for a transcript.
  auto session = connect(s);
  auto r = append_message(session, "Sent", message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mail::MailErrorKind::Network) << r.error().detail;
  EXPECT_TRUE(session.broken());
  // Nothing more goes out on it.
  auto next = create_mailbox(session, "X");
  ASSERT_FALSE(next);
  // A broken session repeats the error that broke it, so the caller sees the original cause
  // whatever it tries next. Going on would be wrong: the server may still count new commands as
  // part of the literal.
  EXPECT_EQ(next.error(), r.error());
}

TEST(ImapOperations, ConnectionDroppedMidFetchBreaksTheSessionAndReturnsNothing) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    t.line(c);
    // The first message is complete; of the second only 10 of the 100 announced bytes arrive. The
    // call returns an error and not the first message alone, so a caller cannot mistake a cut
    // window for a full one.
    c.send(
        "* 1 FETCH (UID 1 FLAGS () BODY[] {5}\r\nhello)\r\n"
        "* 2 FETCH (UID 2 FLAGS () BODY[] {100}\r\npart of it");
    t.hang_up = true;
  });
  auto session = connect(s);
  auto r = fetch_window(session, folder("INBOX", 0), 1, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::protocol("connection lost"));
  EXPECT_TRUE(session.broken());
  auto again = fetch_window(session, folder("INBOX", 0), 1, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), r.error());
}

TEST(ImapOperations, FetchTakesAnnouncedSizesOnlyAsTheBytesArrive) {
  // A literal announced far beyond the parser's limit is refused before any
  // of it is read: the session breaks instead of allocating.
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    t.line(c);
    // No body and no tagged line follow. A client that trusted the number would reserve about 100
    // GB or wait for it; the expected error is of kind Protocol, not the Network kind that a
    // timeout gives.
    c.send("* 1 FETCH (UID 1 BODY[] {99999999999}\r\n");
  });
  auto session = connect(s);
  auto r = fetch_window(session, folder("INBOX", 0), 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mail::MailErrorKind::Protocol);
  EXPECT_TRUE(session.broken());
}

TEST(ImapOperations, EveryCommandIsBoundedInBytes) {
  // One message sent again and again: a message fetch may take
  // `max_message_bytes`, any other command only `max_bytes`.
  const std::string copy =
      "* 1 FETCH (UID 1 FLAGS () BODY[] {65536}\r\n" + std::string(65536, 'x') + ")\r\n";
  std::string copies;
  // All copies carry UID 1, of which a fetch keeps just the first, so the limit has to count the
  // bytes received and not the messages kept. 40 copies pass the 1 MiB allowed for a message
  // fetch.
  for (int i = 0; i < 40; ++i) copies += copy;  // 2.6 MB
  CommandLimits limits;
  limits.max_bytes = 64 << 10;
  limits.max_message_bytes = 1 << 20;
  auto s = serve([copies](auto& c, auto& t) {
    answer(c, t, kSelected);
    t.line(c);
    c.send(copies);
    t.hang_up = true;
  });
  auto session = connect(s, limits);
  auto r = fetch_window(session, folder("INBOX", 0), 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::protocol("response exceeds the size limit of one command"));
  EXPECT_TRUE(session.broken());

  // The folder list comes to a little over 100 KiB: too much for the 64 KiB of an ordinary
  // command, but well within the 1 MiB of a message fetch. Its refusal shows that LIST gets the
  // smaller bound.
  auto listed = serve([copy](auto& c, auto& t) {
    std::string line = t.line(c);
    std::string tag = line.substr(0, line.find(' '));
    std::string many;
    while (many.size() < (100u << 10)) many += "* LIST () \"/\" " + std::string(200, 'f') + "\r\n";
    c.send(many + tag + " OK done\r\n");
  });
  auto second = connect(listed, limits);
  auto folders = list_folders(second, "acc");
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error(), MailError::protocol("response exceeds the size limit of one command"));
}

TEST(ImapOperations, AUidSentAgainDuringAFetchIsKeptOnce) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t,
           "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] {3}\r\none)\r\n"
           "* 1 FETCH (UID 1 FLAGS () BODY[] {3}\r\ntwo)\r\n"
           "* 2 FETCH (UID 2 FLAGS () BODY[] {5}\r\nthree)\r\n"
           "* 1 FETCH (UID 1 FLAGS () BODY[] {4}\r\nfour)\r\n");
  });
  auto session = connect(s);
  auto r = fetch_window(session, folder("INBOX", 0), 1, 2);
  ASSERT_TRUE(r) << r.error().detail;
  // The first copy wins with its own flags, so UID 1 stays "one" and seen although later copies
  // say otherwise. The last repeat comes after UID 2, so comparing with the previous message alone
  // would not be enough.
  EXPECT_EQ(
      *r, (std::vector<FetchedMessage>{{"one", {true, false, false, false}, 1}, {"three", {}, 2}}));
  EXPECT_FALSE(session.broken());
}

TEST(ImapOperations, UntaggedNoiseCannotHoldACommandPastItsTime) {
  // "* OK tick" every 100 ms would keep LIST open for 20 s: the command's
  // 600 ms ends it, and the session, whose answer is left unread, is broken.
  auto s = serve([](auto& c, auto& t) {
    std::string line = t.line(c);
    std::string tag = line.substr(0, line.find(' '));
    for (int i = 0; i < 200; ++i) {
      // The send fails once the client has given up and closed, which ends the script early
      // instead of letting it run its full 20 seconds.
      if (!c.send("* OK tick\r\n")) return;
      std::this_thread::sleep_for(100ms);
    }
    c.send(tag + " OK done\r\n");
  });
  CommandLimits limits;
  // The 3-second read timeout cannot help here, because a line arrives every 100 ms and each read
  // succeeds. Only a limit on the whole command ends it.
  limits.base_time = 600ms;
  auto session = connect(s, limits);
  auto began = std::chrono::steady_clock::now();
  auto r = list_folders(session, "acc");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MailError::network("timeout: imap command timed out"));
  EXPECT_LT(took, 10s);
  // The lower bound, with some slack for timers, shows that the command was given its time and did
  // not fail for another reason.
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(session.broken());
}

TEST(ImapOperations, BytesReceivedBuyTimeForALongDownload) {
  // 40 KiB arriving over 1.2 s in 4 KiB pieces, against 500 ms and 16 KiB/s:
  // each piece earns 250 ms, so the slow but steady fetch completes.
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    std::string line = t.line(c);
    std::string tag = line.substr(0, line.find(' '));
    std::string body(40 << 10, 'b');
    c.send("* 1 FETCH (UID 1 FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n");
    // Ten pieces, 120 ms apart. 4096 bytes at 16384 a second earn 250 ms, more than the pause
    // costs, so the deadline keeps moving ahead. The base of 500 ms alone would run out after
    // about four pieces.
    for (size_t at = 0; at < body.size(); at += 4096) {
      c.send(body.substr(at, 4096));
      std::this_thread::sleep_for(120ms);
    }
    c.send(")\r\n" + tag + " OK done\r\n");
  });
  CommandLimits limits;
  limits.base_time = 500ms;
  limits.bytes_per_second = 16 << 10;
  auto session = connect(s, limits);
  auto r = fetch_window(session, folder("INBOX", 0), 1, 1);
  ASSERT_TRUE(r) << r.error().detail;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].raw.size(), size_t{40} << 10);
  EXPECT_FALSE(session.broken());
}

// --- IDLE ---

std::string idle_preamble(const std::string& caps = "IMAP4rev1 IDLE") {
  return "* CAPABILITY " + caps + "\r\n";
}

// A missing capability is an outcome, not an error, so the caller can fall back to another way of
// checking. The folder is already selected by then, and no IDLE goes out.
TEST(ImapOperations, IdleWithoutTheCapabilityIsUnsupported) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t, idle_preamble("IMAP4rev1 MOVE"));
  });
  {
    auto session = connect(s);
    auto r = idle_wait(session, "INBOX", {200ms});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, IdleOutcome::Unsupported);
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"INBOX\"", "a2 CAPABILITY"}));
}

TEST(ImapOperations, IdleReturnsTheFirstChangeAndEndsWithDone) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t, idle_preamble());
    t.line(c);
    c.send("+ idling\r\n");
    // The keep-alive comes at 300 ms and the change at 400 ms. The lower bound of 350 ms below
    // tells them apart: a wait ended by the keep-alive would be shorter.
    std::this_thread::sleep_for(300ms);
    c.send("* OK Still here\r\n");
    std::this_thread::sleep_for(100ms);
    c.send("* 4 EXISTS\r\n");
    // Reads the DONE, which carries no tag of its own. The tagged answer then belongs to the IDLE,
    // a3, and the client must read it before the session can take another command.
    t.line(c);
    c.send("a3 OK Idle completed\r\n");
  });
  {
    auto session = connect(s);
    auto started = std::chrono::steady_clock::now();
    auto r = idle_wait(session, "INBOX", {5s});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    EXPECT_EQ(*r, IdleOutcome::MailboxChanged);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(session.broken());
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 SELECT \"INBOX\"", "a2 CAPABILITY", "a3 IDLE", "DONE"}));
}

TEST(ImapOperations, IdleCapHoldsAgainstKeepAlivesAndLeavesTheSessionUsable) {
  auto s = serve([](auto& c, auto& t) {
    answer(c, t, kSelected);
    answer(c, t, idle_preamble());
    t.line(c);
    c.send("+ idling\r\n");
    // Keep-alives (any letter case) more often than the cap, and past it.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      c.send(i % 2 ? "* OK Still here\r\n" : "* ok still HERE\r\n");
    }
    // DONE is read only after all six lines have been sent, so with a cap of 450 ms the last ones
    // are already on their way when the client ends the wait.
    t.line(c);
    c.send("a3 OK Idle completed\r\n");
    answer(c, t, "");
  });
  {
    auto session = connect(s);
    auto started = std::chrono::steady_clock::now();
    auto r = idle_wait(session, "INBOX", {450ms});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    EXPECT_EQ(*r, IdleOutcome::TimedOut);
    // The full cap must pass, as keep-alives are not a change, and the upper bound leaves room for
    // the DONE exchange on a slow machine.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(session.broken());
    // The keep-alives sent after the cap are read with DONE's answer.
    EXPECT_TRUE(create_mailbox(session, "Later"));
  }
  EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"INBOX\"", "a2 CAPABILITY", "a3 IDLE", "DONE",
                                         "a4 CREATE \"Later\""}));
}

TEST(ImapOperations, IdleRefusalsAndLostConnections) {
  struct Case {
    std::string answer;  // to the IDLE command
    bool close_after;
    MailError error;
  };
  // The IDLE can be refused outright, answered with a tagged OK where a continuation was due, or
  // accepted and then cut off. The OK counts as an error because no idling took place. The tag a3
  // is written by hand: IDLE is the third command after SELECT and CAPABILITY.
  const Case cases[] = {
      {"a3 NO not now\r\n", false, MailError::protocol("no response: not now")},
      {"a3 OK done already\r\n", false,
       MailError::protocol("encountered unexpected parse response")},
      {"+ idling\r\n", true, MailError::protocol("connection lost")},
  };
  for (const auto& c : cases) {
    auto s = serve([&c](auto& conn, auto& t) {
      answer(conn, t, kSelected);
      answer(conn, t, idle_preamble());
      t.line(conn);
      conn.send(c.answer);
      t.hang_up = c.close_after;
    });
    {
      auto session = connect(s);
      auto r = idle_wait(session, "INBOX", {3s});
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error(), c.error);
    }
    // No DONE after a refusal.
    if (!c.close_after) {
      EXPECT_EQ(s.transcript->wait(), (Lines{"a1 SELECT \"INBOX\"", "a2 CAPABILITY", "a3 IDLE"}));
    }
  }
}

TEST(ImapOperations, IdleSeesAChangeThatTlsDecryptedWithTheKeepAlives) {
  auto ca = kiv::testing::OwnedTestCa::create("kiv-imap-idle-tls");
  ASSERT_TRUE(ca) << ca.error();
  auto options = kiv::testing::tls_server_options(*ca);
  // One TLS record: the continuation and keep-alives fill exactly one read
  // chunk, the change follows in the same record. Once the chunk is parsed
  // the socket is quiet; only OpenSSL holds the change.
  const std::string continuation = "+ idling now.\r\n";
  // The continuation is 15 bytes and each keep-alive 17, so the loop meets `kReadChunk` exactly
  // only if the chunk size leaves a remainder of 15 when divided by 17. The assertion below stops
  // the test if a new chunk size breaks this; the continuation's text is then what to adjust.
  const std::string keep_alive = "* OK Still here\r\n";
  std::string record = continuation;
  while (record.size() < ImapSession::kReadChunk) record += keep_alive;
  ASSERT_EQ(record.size(), ImapSession::kReadChunk);
  record += "* 4 EXISTS\r\n";
  auto s = serve(
      [&record](auto& c, auto& t) {
        answer(c, t, kSelected);
        answer(c, t, idle_preamble());
        t.line(c);
        // Sent in a single call so that the change is encrypted together with the lines before it.
        // Split over two sends it would arrive as a record of its own and wake the socket, and the
        // case would no longer be exercised.
        c.send(record);
        t.line(c);
        c.send("a3 OK Idle completed\r\n");
      },
      options);
  {
    // `connect` builds a plaintext stream, so the TLS session is put together by hand here. It
    // trusts the test's own CA, and the handshake is given "localhost" as the server's name.
    auto config = platform::TlsConfig::with_trust_anchors(ca->ca_file);
    ASSERT_TRUE(config) << config.error().text;
    auto tcp = platform::connect_with_timeout(s.server->host(), s.server->port());
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(platform::set_socket_timeouts(tcp->socket(), 3000ms, 3000ms));
    auto tls = platform::TlsStream::handshake(*config, std::move(*tcp), "localhost");
    ASSERT_TRUE(tls) << tls.error().text;
    ImapSession session(std::make_unique<platform::TlsStream>(std::move(*tls)));
    auto started = std::chrono::steady_clock::now();
    auto r = idle_wait(session, "INBOX", {4s});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << mail::format_mail_error(r.error());
    EXPECT_EQ(*r, IdleOutcome::MailboxChanged);
    // A client that waited on the socket alone, without asking the TLS layer for bytes already
    // decrypted, would sit there with the change in hand. Finishing well under the 4-second cap
    // shows that it looks there first.
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(session.broken());
  }
  EXPECT_EQ(s.transcript->wait(),
            (Lines{"a1 SELECT \"INBOX\"", "a2 CAPABILITY", "a3 IDLE", "DONE"}));
}

}  // namespace
}  // namespace kiv::imap
