// The IMAP client against scripted servers on loopback, for what a real
// server will not do: odd greetings, injected bytes after STARTTLS, absurd
// literals, stalls, XOAUTH2 error continuations.
#include "mail-imap/connection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/base64.h"
#include "mail-imap/backend.h"
#include "mail-imap/tests/client_test_support.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::imap {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using mail::MailError;
using mail::MailErrorClass;
using std::chrono::milliseconds;
using testing::await_task;
using testing::frame_command;

// Lines the scripted server read, for assertions on what the client sent.
struct Transcript {
  // The handler adds lines while the test thread is busy with the client, so both sides go through
  // this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Fixture for one scripted server per connection story. A test writes a handler, starts it with
// serve(), points account() at its port and drives the client with options(), which trusts the
// same CA that the server's TLS options are built from. What the client sent is then read from a
// Transcript.
class ImapFakeServer : public ::testing::Test {
 protected:
  // One CA serves the whole suite. It has to exist before options() or serve() is called, since
  // both dereference it.
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-imap-fake");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
  }
  static void TearDownTestSuite() { ca_.reset(); }

  // The proxy setting is global, so one left behind by an earlier test would otherwise still apply
  // here.
  void SetUp() override { mail::set_network_proxy(std::nullopt); }

  // The default of three seconds is a limit for tests that expect no stall. The stall test passes
  // a much shorter one so that it can reach the timeout quickly.
  ImapClientOptions options(milliseconds io_timeout = milliseconds(3000)) {
    ImapClientOptions o;
    o.tls = *platform::TlsConfig::with_trust_anchors(ca_->ca_file);
    o.io_timeout = io_timeout;
    return o;
  }

  // With implicit_tls false the connection starts in plain text, and the handler itself decides
  // whether to call start_tls().
  std::unique_ptr<ScriptedServer> serve(std::function<void(ScriptedConnection&)> handler,
                                        bool implicit_tls = true) {
    auto server = ScriptedServer::start(std::move(handler),
                                        kiv::testing::tls_server_options(*ca_, implicit_tls));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_TRUE(server) << server.error();
    return std::move(*server);
  }

  // The fixed id "acct-1" is the key under which the tests later look up the session, run commands
  // and log out.
  static AccountConfig account(uint16_t port, TlsMode mode = TlsMode::ssl) {
    return testing::imap_account("acct-1", "localhost", port, mode);
  }

  // Greets, answers the identification with `id_answer`, then runs `rest`.
  static std::function<void(ScriptedConnection&)> implicit(
      Transcript* t, std::string id_answer, std::function<void(ScriptedConnection&)> rest) {
    // The answer and the continuation are copied into the handler, which runs after this function
    // has returned. The transcript is held only by pointer, so it must outlive the server. Tests
    // declare it first, since locals are destroyed in reverse order.
    return [t, id_answer, rest](ScriptedConnection& c) {
      (void)c.send("* OK [CAPABILITY IMAP4rev1] fake ready\r\n");
      auto id = c.read_line();
      if (!id) return;
      t->add(*id);
      (void)c.send("* ID NIL\r\n" + id_answer);
      rest(c);
    };
  }

  // Records the line before answering, so the login is in the transcript by the time the client
  // sees the reply. If the client leaves without sending a line, nothing is recorded or sent.
  static void answer_login(ScriptedConnection& c, Transcript* t, std::string answer) {
    auto login = c.read_line();
    if (!login) return;
    t->add(*login);
    (void)c.send(answer);
  }

  static inline std::optional<kiv::testing::OwnedTestCa> ca_;
  // As a fixture member it is destroyed only after the test body's locals, so a backend built on
  // it never outlives it.
  platform::AsyncRuntime rt_{{.workers = 2}};
};

// The server rejects the identification with BAD and the login still succeeds, so that answer must
// not end the connection. The identification has the fixed tag a0, and counting starts with LOGIN
// at a1.
TEST_F(ImapFakeServer, ImplicitTlsSendsIdThenLoginTaggedA1WithQuotedArguments) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 BAD not today\r\n", [&t](ScriptedConnection& c) {
    answer_login(c, &t, "a1 OK logged in\r\n");
    if (auto next = c.read_line()) t.add(*next);
    (void)c.send("a2 OK noop\r\n");
    if (auto logout = c.read_line()) t.add(*logout);
    (void)c.send("* BYE\r\na3 OK bye\r\n");
  }));
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  auto login = backend.imap_login(account(server->port()), "alice@example.test", "pa\"ss\\word");
  ASSERT_TRUE(login) << mail::format_mail_error(login.error());
  EXPECT_TRUE(backend.has_session("acct-1"));
  auto noop = await_task(rt_, frame_command(backend, "acct-1", "NOOP"));
  ASSERT_TRUE(noop) << mail::format_mail_error(noop.error());
  EXPECT_EQ(*noop, "a2");
  backend.logout("acct-1");
  EXPECT_EQ(t.get(),
            (std::vector<std::string>{"a0 ID (\"name\" \"KIV Mail\" \"version\" \"0.3.0\")",
                                      "a1 LOGIN \"alice@example.test\" \"pa\\\"ss\\\\word\"",
                                      "a2 NOOP", "a3 LOGOUT"}));
}

TEST_F(ImapFakeServer, BadGreetingsAreProtocolErrors) {
  struct Case {
    std::string greeting;
    std::string text;
  };
  // The error carries the greeting as received, line ending included. In the second case the
  // handler returns without sending, so there is no text to quote and the message stops after the
  // colon.
  for (const Case& c : {Case{"+OK POP3 ready\r\n", "bad greeting: +OK POP3 ready\r\n"},
                        Case{"", "bad greeting: "}}) {
    auto server = serve([greeting = c.greeting](ScriptedConnection& conn) {
      if (!greeting.empty()) (void)conn.send(greeting);
    });
    auto connected = imap_connect(account(server->port()), {}, options());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), MailError::protocol(c.text));
  }
}

TEST_F(ImapFakeServer, PlainPasswordWithLineBreakIsRefusedBeforeSending) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    if (auto line = c.read_line()) t.add(*line);
  }));
  // The line break is refused while the LOGIN command is being built, after the connection is up.
  // That is why one line, the identification, is still expected below.
  auto pool = create_imap_session_pool(options());
  auto login = imap_login(*pool, account(server->port()), "alice", "line\nbreak");
  ASSERT_FALSE(login);
  EXPECT_EQ(classify_mail_error(login.error()), MailErrorClass::ProtocolError);
  // The transcript is counted after the server has gone, not while its handler may still be
  // reading.
  server.reset();
  EXPECT_EQ(t.get().size(), 1u) << "only the identification reached the server";
}

TEST_F(ImapFakeServer, StartTlsRefusedIsATlsError) {
  auto server = serve(
      [](ScriptedConnection& c) {
        (void)c.send("* OK plain\r\n");
        (void)c.read_line();
        (void)c.send("a1 NO STARTTLS unavailable\r\n");
      },
      false);
  auto connected = imap_connect(account(server->port(), TlsMode::startTls), {}, options());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, mail::MailErrorKind::Tls);
  // Only the prefix is fixed here; the rest of the detail depends on the server's answer.
  EXPECT_TRUE(connected.error().detail.starts_with("starttls failed: "))
      << connected.error().detail;
}

TEST_F(ImapFakeServer, BytesInjectedAfterStartTlsOkAreRefused) {
  // Written by the handler and read by the test, hence atomic.
  std::atomic<bool> handshake_seen{false};
  auto server = serve(
      [&handshake_seen](ScriptedConnection& c) {
        (void)c.send("* OK plain\r\n");
        (void)c.read_line();
        (void)c.send("a1 OK Begin TLS\r\n* 1 EXISTS\r\na2 OK LOGIN done\r\n");
        // A client that went on would send the first bytes of its TLS handshake now. Bytes here
        // set the flag; a closed connection leaves it false.
        auto next = c.read_some();
        handshake_seen = next.has_value() && !next->empty();
      },
      false);
  // The extra lines came in plain text together with the OK. If they stayed in the read buffer,
  // they would later pass for replies received over TLS, and "a2 OK LOGIN done" could answer a
  // command not yet sent. The client therefore has to stop before the handshake.
  auto connected = imap_connect(account(server->port(), TlsMode::startTls), {}, options());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, mail::MailErrorKind::Tls);
  EXPECT_EQ(connected.error().detail,
            "starttls failed: unexpected data after the STARTTLS response");
  server.reset();
  EXPECT_FALSE(handshake_seen) << "no handshake after injected bytes";
}

// The client that sends STARTTLS and the one that logs in count their tags separately, so both
// lines carry a1. No a0 line appears on either side of the handshake. LOGINDISABLED in the plain
// greeting must not stop the login made over TLS.
TEST_F(ImapFakeServer, StartTlsStartsAFreshClientWithoutIdentification) {
  Transcript t;
  auto server = serve(
      [&t](ScriptedConnection& c) {
        (void)c.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] plain\r\n");
        if (auto line = c.read_line()) t.add(*line);
        (void)c.send("a1 OK Begin TLS\r\n");
        if (!c.start_tls()) return;
        answer_login(c, &t, "a1 OK welcome\r\n");
        (void)c.peer_closed();
      },
      false);
  auto pool = create_imap_session_pool(options());
  auto login = imap_login(*pool, account(server->port(), TlsMode::startTls), "bob", "pw");
  ASSERT_TRUE(login) << mail::format_mail_error(login.error());
  // The pool goes before the server because the handler is waiting in peer_closed() for the client
  // to hang up.
  pool.reset();
  server.reset();
  EXPECT_EQ(t.get(), (std::vector<std::string>{"a1 STARTTLS", "a1 LOGIN \"bob\" \"pw\""}));
}

// The server announces 4,000,000,000 bytes and sends three. The client has to refuse on the
// announced size alone; waiting for the data would end in a timeout, which has another error class
// than the one expected here.
TEST_F(ImapFakeServer, HugeLiteralBreaksTheSessionWithoutAllocating) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    answer_login(c, &t, "a1 OK in\r\n");
    if (auto line = c.read_line()) t.add(*line);
    (void)c.send("* 1 FETCH (UID 7 BODY[] {4000000000}\r\nabc");
    // Anything the client sends now is recorded: it must send nothing.
    c.timeout = milliseconds(500);
    auto after = c.read_line();
    if (after) t.add(*after);
  }));
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  ASSERT_TRUE(backend.imap_login(account(server->port()), "a", "b"));
  auto fetch = await_task(rt_, frame_command(backend, "acct-1", "UID FETCH 7 BODY.PEEK[]"));
  ASSERT_FALSE(fetch);
  EXPECT_EQ(classify_mail_error(fetch.error()), MailErrorClass::ProtocolError);
  // The broken response leaves the stream at an unknown place, so a further command could read
  // leftover bytes as its answer. The session keeps its first error and returns that.
  auto again = await_task(rt_, frame_command(backend, "acct-1", "NOOP"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fetch.error()) << "the broken session answers with its first error";
  EXPECT_TRUE(backend.has_session("acct-1")) << "the entry stays until logout";
  pool.reset();
  server.reset();
  // The three lines are the identification, LOGIN and UID FETCH. The NOOP is missing.
  EXPECT_EQ(t.get().size(), 3u) << "nothing was sent after the broken response";
}

TEST_F(ImapFakeServer, StallMidResponseTimesOutAndLaterCallsFailAtOnce) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    answer_login(c, &t, "a1 OK in\r\n");
    if (auto line = c.read_line()) t.add(*line);
    (void)c.send("* 1 FETCH (UID 7 FLAGS (\\Seen");
    // Ten times the client's limit of 300 ms, so the client gives up first while the connection is
    // still open. The error is then a timeout and not a closed connection.
    c.timeout = milliseconds(3000);
    if (auto after = c.read_line()) t.add(*after);
  }));
  auto pool = create_imap_session_pool(options(milliseconds(300)));
  ImapBackend backend(pool, rt_);
  ASSERT_TRUE(backend.imap_login(account(server->port()), "a", "b"));
  auto fetch = await_task(rt_, frame_command(backend, "acct-1", "UID FETCH 7 FLAGS"));
  ASSERT_FALSE(fetch);
  EXPECT_EQ(classify_mail_error(fetch.error()), MailErrorClass::Timeout)
      << mail::format_mail_error(fetch.error());
  auto start = std::chrono::steady_clock::now();
  auto again = await_task(rt_, frame_command(backend, "acct-1", "NOOP"));
  // The bound lies below the 300 ms limit, so a call that waited for the server again would fail
  // this check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(250));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fetch.error());
  backend.logout("acct-1");  // LOGOUT on a broken session is not even sent
  EXPECT_FALSE(backend.has_session("acct-1"));
  pool.reset();
  server.reset();
  // Identification, LOGIN and UID FETCH; neither the NOOP nor the LOGOUT was sent.
  EXPECT_EQ(t.get().size(), 3u);
}

TEST_F(ImapFakeServer, Xoauth2ErrorContinuationGetsAnEmptyAnswer) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    // Three rounds: the AUTHENTICATE line gets an empty challenge, the token gets a challenge
    // holding the error as JSON, and the answer to that gets the tagged NO. A client that did not
    // answer the second challenge would wait for a NO that never comes.
    for (int i = 0; i < 3; ++i) {
      auto line = c.read_line();
      if (!line) return;
      t.add(*line);
      if (i == 0) (void)c.send("+ \r\n");
      if (i == 1)
        (void)c.send("+ " + base64::encode(R"({"status":"400","schemes":"Bearer"})") + "\r\n");
      if (i == 2) (void)c.send("a1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n");
    }
  }));
  auto pool = create_imap_session_pool(options());
  auto login =
      imap_authenticate_xoauth2(*pool, account(server->port()), "alice@example.test", "token-123");
  ASSERT_FALSE(login);
  EXPECT_EQ(classify_mail_error(login.error()), MailErrorClass::AuthFailed);
  server.reset();
  auto lines = t.get();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "a1 AUTHENTICATE XOAUTH2");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01auth" would swallow the "a".
  EXPECT_EQ(*base64::decode(lines[2]),
            "user=alice@example.test\x01"
            "auth=Bearer token-123\x01\x01");
  EXPECT_EQ(lines[3], "") << "the token went out once";
}

// Two variations a client must accept: a bare "+" without the usual space, and an untagged
// CAPABILITY line before the tagged OK.
TEST_F(ImapFakeServer, Xoauth2AcceptedStoresTheSession) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    (void)c.read_line();
    (void)c.send("+\r\n");
    if (auto line = c.read_line()) t.add(*line);
    (void)c.send("* CAPABILITY IMAP4rev1\r\na1 OK Success\r\n");
    (void)c.peer_closed();
  }));
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  ASSERT_TRUE(backend.imap_authenticate_xoauth2(account(server->port()), "u", "t"));
  EXPECT_TRUE(backend.has_session("acct-1"));
}

// Both logins use the id acct-1, so the second replaces the first session. Two servers are used so
// that the LOGOUT can be traced to the old connection.
TEST_F(ImapFakeServer, SecondLoginOnTheSameRouteLogsTheFirstOut) {
  Transcript first_lines;
  auto first = serve(implicit(&first_lines, "a0 OK\r\n", [&first_lines](ScriptedConnection& c) {
    answer_login(c, &first_lines, "a1 OK in\r\n");
    if (auto line = c.read_line()) first_lines.add(*line);
    (void)c.send("* BYE\r\na2 OK bye\r\n");
  }));
  Transcript second_lines;
  auto second = serve(implicit(&second_lines, "a0 OK\r\n", [&second_lines](ScriptedConnection& c) {
    answer_login(c, &second_lines, "a1 OK in\r\n");
    (void)c.peer_closed();
  }));
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  ASSERT_TRUE(backend.imap_login(account(first->port()), "a", "b"));
  ASSERT_TRUE(backend.imap_login(account(second->port()), "a", "b"));
  first.reset();
  EXPECT_EQ(first_lines.get().back(), "a2 LOGOUT");
}

// Without a session, running a command is an error, while close() and logout() have nothing to do
// and close() reports success.
TEST_F(ImapFakeServer, FrameWithoutSessionOrWithPoisonedLock) {
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  auto none = await_task(rt_, frame_command(backend, "nobody", "NOOP"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), MailError::not_found("session not established; call login first"));
  EXPECT_TRUE(await_task(rt_, backend.close("nobody")));
  backend.logout("nobody");
  EXPECT_FALSE(backend.has_session("nobody"));

  // From here the pool's own lock counts as poisoned. close() now fails for the same unknown id it
  // accepted above, so the lock is checked before the entry is looked up. has_usable_session() has
  // no way to report an error and answers false.
  pool->poison_for_test();
  auto poisoned = await_task(rt_, frame_command(backend, "nobody", "NOOP"));
  EXPECT_EQ(poisoned.error(), MailError::internal("lock"));
  EXPECT_EQ(await_task(rt_, backend.close("nobody")).error(), MailError::internal("lock"));
  EXPECT_FALSE(
      backend.has_usable_session(testing::imap_account("nobody", "localhost", 1, TlsMode::ssl)));
}

TEST_F(ImapFakeServer, BodyThatThrowsPoisonsOnlyItsOwnSession) {
  // Each server answers LOGIN, then every later command with OK.
  auto answer_all = [](Transcript* t) {
    return implicit(t, "a0 OK\r\n", [t](ScriptedConnection& c) {
      answer_login(c, t, "a1 OK in\r\n");
      while (auto line = c.read_line()) {
        t->add(*line);
        (void)c.send(line->substr(0, line->find(' ')) + " OK done\r\n");
      }
    });
  };
  Transcript first_lines, second_lines;
  auto first = serve(answer_all(&first_lines));
  auto second = serve(answer_all(&second_lines));
  ImapBackend backend(create_imap_session_pool(options()), rt_);
  auto one = testing::imap_account("acct-1", "localhost", first->port(), TlsMode::ssl);
  auto two = testing::imap_account("acct-2", "localhost", second->port(), TlsMode::ssl);
  ASSERT_TRUE(backend.imap_login(one, "a", "b"));
  ASSERT_TRUE(backend.imap_login(two, "a", "b"));

  auto thrown = await_task(rt_, backend.run_operation<int>("acct-1", [](ImapSession&) {
    throw std::runtime_error("half-way");
    // Never reached, but it gives the lambda its return type; without it the type would be deduced
    // as void.
    return std::expected<int, MailError>(0);
  }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), MailError::internal("join: half-way"));
  // That session may have stopped mid-exchange: nothing more runs on it.
  auto after = await_task(rt_, frame_command(backend, "acct-1", "NOOP"));
  ASSERT_FALSE(after);
  // The same error as for a poisoned pool, but here it belongs to the session alone, as the NOOP
  // on acct-2 shows next.
  EXPECT_EQ(after.error(), MailError::internal("lock"));
  // The other account and the map are untouched.
  auto other = await_task(rt_, frame_command(backend, "acct-2", "NOOP"));
  ASSERT_TRUE(other) << mail::format_mail_error(other.error());
  EXPECT_TRUE(backend.has_session("acct-1"));
  // Logging out drops the poisoned session without a word, and a new
  // login gives a fresh one.
  backend.logout("acct-1");
  EXPECT_FALSE(backend.has_session("acct-1"));
  // A second connection to the same server, where the handler starts over with its greeting.
  ASSERT_TRUE(backend.imap_login(one, "a", "b"));
  EXPECT_TRUE(await_task(rt_, frame_command(backend, "acct-1", "NOOP")));
  backend.logout("acct-1");
  backend.logout("acct-2");
  first.reset();
  second.reset();
  // The tags run without a gap, so the failure on acct-1 left no trace in this session.
  EXPECT_EQ(second_lines.get(),
            (std::vector<std::string>{"a0 ID (\"name\" \"KIV Mail\" "
                                      "\"version\" \"0.3.0\")",
                                      "a1 LOGIN \"a\" \"b\"", "a2 NOOP", "a3 LOGOUT"}));
}

TEST_F(ImapFakeServer, ConnectCheckConnectsWithoutLogin) {
  Transcript t;
  auto server = serve(implicit(&t, "a0 OK\r\n", [&t](ScriptedConnection& c) {
    // Leaves up to a second for a LOGIN or LOGOUT to arrive; either would raise the count below to
    // two.
    c.timeout = milliseconds(1000);
    if (auto line = c.read_line()) t.add(*line);
  }));
  auto pool = create_imap_session_pool(options());
  ImapBackend backend(pool, rt_);
  auto checked = await_task(rt_, backend.connect_check(account(server->port())));
  ASSERT_TRUE(checked) << mail::format_mail_error(checked.error());
  EXPECT_FALSE(backend.has_session("acct-1"));
  server.reset();
  EXPECT_EQ(t.get().size(), 1u) << "identification only, no LOGIN";
}

TEST(ImapLoginRules, ICloudRuleAndUidSets) {
  // Host and mail domain are compared without regard to case.
  EXPECT_TRUE(icloud_login_rule_applies("IMAP.Mail.ME.com", "jane@ICLOUD.COM"));
  // The domain has to match as a whole: a second "@", a longer domain such as icloud.com.cn or a
  // missing "@" all rule the address out.
  EXPECT_FALSE(icloud_login_rule_applies("imap.mail.me.com", "jane@icloud.com@x"));
  EXPECT_FALSE(icloud_login_rule_applies("imap.mail.me.com", "jane@icloud.com.cn"));
  EXPECT_FALSE(icloud_login_rule_applies("imap.mail.me.com", "jane"));
  EXPECT_FALSE(icloud_login_rule_applies("imap.example.test", "jane@icloud.com"));
  // Order and duplicates are kept as given. An empty list gives an empty string, which is not a
  // valid UID set in a command.
  EXPECT_EQ(format_uid_set({7, 3, 7}), "7,3,7");
  EXPECT_EQ(format_uid_set({}), "");
}

}  // namespace
}  // namespace kiv::imap
