/*
 * Runs SmtpClient against a ScriptedPeer, which plays the server's side and records the lines it
 * receives. A typical test greets the client, scripts the replies to what it should send next, and
 * then checks both the client's result and the recorded commands. The tests follow a session in
 * order: greeting, authentication, the TLS upgrade, and the mail transaction. Error texts are
 * compared exactly in many places because mail::classify_smtp_error() derives the error kind from
 * the displayed text.
 */
#include "mail-smtp/client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "mail-core/mail_error.h"
#include "mail-smtp/tests/scripted_peer.h"

namespace kiv::smtp {
namespace {

using testing::in_seconds;
using testing::PeerConn;
using testing::ScriptedPeer;

// The default server offers every mechanism and extension the tests use. The hyphen after the code
// means more lines follow; the space in the last line ends the reply.
constexpr std::string_view kEhlo =
    "250-mx.example.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
    "250-STARTTLS\r\n250 AUTH PLAIN LOGIN XOAUTH2\r\n";

void greet(PeerConn& c, std::string_view ehlo = kEhlo) {
  c.send("220 mx.example.test ESMTP\r\n");
  c.line();  // EHLO
  c.send(ehlo);
}

// A pass-through "TLS" upgrade that counts its uses.
TlsUpgrade counting_upgrade(int& count) {
  // Holds `count` by reference, so the counter must outlive the returned function. A count of 0
  // proves that no handshake was begun.
  return [&count](std::unique_ptr<ByteStream> s,
                  Deadline) -> std::expected<std::unique_ptr<ByteStream>, std::string> {
    ++count;
    return s;
  };
}

const Credentials kCreds{"alice@example.test", "s3cret"};
// The client may use either one; which is sent depends on what the server offers.
constexpr Mechanism kPassword[] = {Mechanism::plain, Mechanism::login};
constexpr Mechanism kOAuth[] = {Mechanism::xoauth2};

TEST(SmtpClient, GreetsWithAddressLiteralAndReadsMultiLineEhlo) {
  ScriptedPeer peer([](PeerConn& c) {
    // Mixed case on purpose: keywords and mechanism names must be matched without regard to it.
    greet(c, "250-mx\r\n250-8bitmime\r\n250-Auth login plain\r\n250 SIZE 100\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  EXPECT_TRUE(client.capabilities().has("8BITMIME"));
  EXPECT_TRUE(client.capabilities().supports_auth("PLAIN"));
  EXPECT_TRUE(client.capabilities().supports_auth("LOGIN"));
  EXPECT_FALSE(client.capabilities().has("STARTTLS"));
  EXPECT_FALSE(client.capabilities().has("MX"));  // the greeting line is no extension
  // Replacing the client drops its stream, which lets the script's wait_closed() finish before the
  // recorded lines are read.
  client = SmtpClient(nullptr);
  EXPECT_EQ(peer.lines().at(0), "EHLO [127.0.0.1]");
}

TEST(SmtpClient, RejectedGreetingIsAPermanentReplyError) {
  ScriptedPeer peer([](PeerConn& c) { c.send("554 go away\r\n"); });
  SmtpClient client(peer.stream());
  auto r = client.open(in_seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "permanent error (554): go away");
  // A refused greeting leaves the client unusable, so the later noop() fails with an error of its
  // own instead of the server's.
  EXPECT_TRUE(client.broken());
  EXPECT_EQ(client.noop(in_seconds(1)).error().display(), "transport has been shut down");
}

TEST(SmtpClient, AuthPlainSendsTheInitialResponseAndNoFallback) {
  ScriptedPeer peer([](PeerConn& c) {
    // This greeting offers both PLAIN and LOGIN, so a fallback would be possible; the test shows
    // that a rejection ends the attempt.
    greet(c);
    c.line();
    c.send("535 5.7.8 Authentication credentials invalid\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  auto r = client.authenticate(kPassword, kCreds, in_seconds(5));
  ASSERT_FALSE(r);
  // The kind is taken from the displayed text, as a user of the client would get it.
  const mail::MailError e = mail::classify_smtp_error(r.error().display());
  EXPECT_EQ(e.kind, mail::MailErrorKind::Auth);
  client = SmtpClient(nullptr);
  const auto lines = peer.lines();
  ASSERT_EQ(lines.size(), 2u);  // no LOGIN attempt after the rejection
  // The length is given because the text starts with a NUL, which would end a C string at once: 1
  // + 18 + 1 + 6 = 26 bytes.
  EXPECT_EQ(lines[1],
            "AUTH PLAIN " + base64::encode(std::string("\0alice@example.test\0s3cret", 26)));
}

TEST(SmtpClient, AuthLoginAnswersBothPromptsWhenOnlyLoginIsOffered) {
  ScriptedPeer peer([](PeerConn& c) {
    // PLAIN stands first in kPassword but is not offered here, so the client has to settle on
    // LOGIN.
    greet(c, "250-mx\r\n250 AUTH LOGIN\r\n");
    c.line();
    c.send("334 VXNlcm5hbWU6\r\n");  // Username:
    c.line();
    c.send("334 UGFzc3dvcmQ6\r\n");  // Password:
    c.line();
    c.send("235 2.7.0 ok\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  ASSERT_TRUE(client.authenticate(kPassword, kCreds, in_seconds(5)));
  client = SmtpClient(nullptr);
  const auto lines = peer.lines();
  // EHLO, the bare AUTH LOGIN, then one answer for each prompt, user name first.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "AUTH LOGIN");
  EXPECT_EQ(lines[2], base64::encode("alice@example.test"));
  EXPECT_EQ(lines[3], base64::encode("s3cret"));
}

TEST(SmtpClient, MechanismChoiceAndChallengeFaults) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::vector<Mechanism> preferred;
    std::vector<std::string> challenges;  // server replies after AUTH
    std::string error;                    // "" = success
  };
  // The first two cases fail before any AUTH command is sent, since nothing offered matches. The
  // others get a first challenge that the mechanism cannot answer: one it never expects, an empty
  // one, an unknown prompt, and text that is not base64.
  const std::vector<Case> cases = {
      {"oauth without XOAUTH2",
       "250-mx\r\n250 AUTH PLAIN LOGIN\r\n",
       {Mechanism::xoauth2},
       {},
       "internal client error: No compatible authentication mechanism was found"},
      {"no AUTH at all",
       "250 mx\r\n",
       {Mechanism::plain, Mechanism::login},
       {},
       "internal client error: No compatible authentication mechanism was found"},
      {"challenge to PLAIN",
       "250-mx\r\n250 AUTH PLAIN\r\n",
       {Mechanism::plain},
       {"334 " + base64::encode("go on")},
       "internal client error: This mechanism does not expect a challenge"},
      {"empty challenge",
       "250-mx\r\n250 AUTH LOGIN\r\n",
       {Mechanism::login},
       {"334 "},
       "response error: Could not read auth challenge"},
      {"unknown LOGIN prompt",
       "250-mx\r\n250 AUTH LOGIN\r\n",
       {Mechanism::login},
       {"334 " + base64::encode("Realm:")},
       "internal client error: Unrecognized challenge"},
      {"challenge not base64",
       "250-mx\r\n250 AUTH LOGIN\r\n",
       {Mechanism::login},
       {"334 !!!"},
       "response error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](PeerConn& conn) {
      greet(conn, c.ehlo);
      // Reads the AUTH command, which comes only in the cases that have a challenge to send back.
      if (!c.challenges.empty()) conn.line();
      for (const std::string& ch : c.challenges) conn.send(ch + "\r\n");
      conn.wait_closed();
    });
    SmtpClient client(peer.stream());
    ASSERT_TRUE(client.open(in_seconds(5)));
    auto r = client.authenticate(c.preferred, kCreds, in_seconds(5));
    ASSERT_FALSE(r);
    // Only the start is compared, because the case with invalid base64 leaves the rest of the text
    // open. The full text is printed on failure.
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
  }
}

// Ten continuation answers spend the budget, whatever the server says next;
// nine followed by acceptance succeed.
TEST(SmtpClient, ChallengeBudgetIsTen) {
  for (int challenges : {9, 10}) {
    SCOPED_TRACE(challenges);
    ScriptedPeer peer([challenges](PeerConn& c) {
      greet(c, "250-mx\r\n250 AUTH XOAUTH2\r\n");
      // The AUTH command itself, which does not count as a challenge answer. Each turn of the loop
      // then sends one challenge and reads one answer.
      c.line();
      for (int i = 0; i < challenges; ++i) {
        c.send("334 " + base64::encode("{\"status\":\"401\"}") + "\r\n");
        c.line();
      }
      // Sent in both runs, so the run with ten fails through the client's own limit and not for
      // want of an acceptance.
      c.send("235 ok\r\n");
      c.wait_closed();
    });
    SmtpClient client(peer.stream());
    ASSERT_TRUE(client.open(in_seconds(5)));
    auto r = client.authenticate(kOAuth, kCreds, in_seconds(5));
    if (challenges == 9) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "response error: Unexpected number of challenges");
    }
  }
}

TEST(SmtpClient, XOAuth2ErrorContinuationIsAnsweredEmptyAndEndsAsAuthFailure) {
  ScriptedPeer peer([](PeerConn& c) {
    greet(c);
    c.line();
    // An XOAUTH2 server reports a bad token as a challenge holding JSON, and gives the real
    // rejection only after the client has answered it.
    c.send("334 " + base64::encode(R"({"status":"400","schemes":"Bearer"})") + "\r\n");
    c.line();
    c.send("535 5.7.8 Username and Password not accepted\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  auto r = client.authenticate(kOAuth, {"alice@example.test", "ya29.token"}, in_seconds(5));
  ASSERT_FALSE(r);
  // The failure reported is the final 535, not the challenge before it.
  EXPECT_EQ(mail::classify_smtp_error(r.error().display()).kind, mail::MailErrorKind::Auth);
  client = SmtpClient(nullptr);
  const auto lines = peer.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The fields are separated by the byte 0x01. The literal is split before "auth" because the "a"
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(lines[1], "AUTH XOAUTH2 " + base64::encode("user=alice@example.test\x01"
                                                       "auth=Bearer ya29.token\x01\x01"));
  EXPECT_EQ(lines[2], "");  // the token is not sent a second time
}

TEST(SmtpClient, StartTlsRefusesMissingExtensionAndInjectedBytes) {
  {
    ScriptedPeer peer([](PeerConn& c) {
      // Offers AUTH but no STARTTLS, so a careless client could go on and send the password
      // unencrypted.
      greet(c, "250-mx\r\n250 AUTH PLAIN\r\n");
      c.wait_closed();
    });
    SmtpClient client(peer.stream());
    ASSERT_TRUE(client.open(in_seconds(5)));
    int upgrades = 0;
    auto r = client.starttls(counting_upgrade(upgrades), in_seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "internal client error: STARTTLS is not supported on this server");
    EXPECT_EQ(mail::classify_smtp_error(r.error().display()).kind, mail::MailErrorKind::Tls);
    EXPECT_EQ(upgrades, 0);
    // Never goes on in the clear.
    EXPECT_FALSE(client.authenticate(kPassword, kCreds, in_seconds(1)));
  }
  {
    ScriptedPeer peer([](PeerConn& c) {
      greet(c);
      c.line();
      // All three lines go out in one send, so text received in the clear is already waiting
      // behind the 220. Accepted, it would pass for the server's answer after the handshake.
      c.send("220 go ahead\r\n250-mx\r\n250 AUTH PLAIN\r\n");  // injected before the handshake
      c.wait_closed();
    });
    SmtpClient client(peer.stream());
    ASSERT_TRUE(client.open(in_seconds(5)));
    int upgrades = 0;
    auto r = client.starttls(counting_upgrade(upgrades), in_seconds(5));
    ASSERT_FALSE(r);
    // The refusal comes before the upgrade function is called at all.
    EXPECT_EQ(upgrades, 0);
    EXPECT_EQ(mail::classify_smtp_error(r.error().display()).kind, mail::MailErrorKind::Tls);
  }
}

TEST(SmtpClient, StartTlsReplacesTheExtensionsWithTheSecondEhlo) {
  ScriptedPeer peer([](PeerConn& c) {
    // The first list has only STARTTLS and the second only LOGIN, so a client that merged the two,
    // or kept the old one, would fail the checks below.
    greet(c, "250-mx\r\n250 STARTTLS\r\n");
    c.line();
    c.send("220 ready\r\n");
    // This line only arrives if the client greets again after the upgrade; the script waits for it
    // before it sends the new list.
    c.line();  // second EHLO, over the "upgraded" stream
    c.send("250-mx\r\n250 AUTH LOGIN\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  int upgrades = 0;
  ASSERT_TRUE(client.starttls(counting_upgrade(upgrades), in_seconds(5)));
  EXPECT_EQ(upgrades, 1);
  EXPECT_FALSE(client.capabilities().has("STARTTLS"));
  EXPECT_TRUE(client.capabilities().supports_auth("LOGIN"));
}

TEST(SmtpClient, FailedUpgradeIsATlsError) {
  ScriptedPeer peer([](PeerConn& c) {
    greet(c);
    c.line();
    c.send("220 ready\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  // The server agrees to the upgrade and the handshake itself fails. Its reason must come through
  // behind the "tls error: " prefix.
  auto r = client.starttls(
      [](std::unique_ptr<ByteStream>,
         Deadline) -> std::expected<std::unique_ptr<ByteStream>, std::string> {
        return std::unexpected(std::string("certificate verify failed"));
      },
      in_seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tls error: certificate verify failed");
}

struct Transaction {
  std::vector<std::string> commands;
  std::string data;
};

// A server that accepts everything and keeps what it got.
Transaction run_send(std::string_view ehlo, std::string_view from, std::vector<std::string> rcpts,
                     std::string_view message, std::expected<void, SmtpClientError>* result) {
  Transaction t;
  std::mutex mu;
  ScriptedPeer peer([&](PeerConn& c) {
    greet(c, ehlo);
    for (;;) {
      const std::string l = c.line();
      if (l.empty()) break;
      if (l == "DATA") {
        c.send("354 go\r\n");
        std::string d = c.data();
        std::lock_guard lock(mu);
        // Stored before the 250 goes out, so the data is in place once send_mail() has seen its
        // acceptance.
        t.data = d;
        c.send("250 queued\r\n");
      } else if (l == "QUIT") {
        c.send("221 bye\r\n");
        break;
      } else {
        c.send("250 ok\r\n");
      }
    }
  });
  {
    // The inner scope ends the client, and with it the connection, before the recorded commands
    // are collected.
    SmtpClient client(peer.stream());
    EXPECT_TRUE(client.open(in_seconds(5)));
    *result = client.send_mail(from, rcpts, message, in_seconds(5));
    client.quit(in_seconds(2));
  }
  t.commands = peer.lines();
  return t;
}

TEST(SmtpClient, TransactionCommandsParametersAndDotStuffing) {
  std::expected<void, SmtpClientError> r;
  // Covers each rewrite at once: a dot at the start of a line, a line of one dot, a bare LF, a
  // bare CR, and an end without a line break.
  const std::string message = "Subject: x\r\n\r\n.leading dot\n.\nbare\rend";
  Transaction t =
      run_send(kEhlo, "a@example.test", {"b@example.test", "c@example.test"}, message, &r);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_GE(t.commands.size(), 5u);
  // The server offers SMTPUTF8 and 8BITMIME, but an all-ASCII mail must not ask for either.
  EXPECT_EQ(t.commands[1], "MAIL FROM:<a@example.test>");
  EXPECT_EQ(t.commands[2], "RCPT TO:<b@example.test>");
  EXPECT_EQ(t.commands[3], "RCPT TO:<c@example.test>");
  EXPECT_EQ(t.commands[4], "DATA");
  // Both leading dots are doubled, so the lone "." cannot end the message early. Both bare breaks
  // become CR LF, and the missing last one is added before the terminator.
  EXPECT_EQ(t.data, "Subject: x\r\n\r\n..leading dot\r\n..\r\nbare\r\nend\r\n.\r\n");
  EXPECT_EQ(t.commands.back(), "QUIT");

  // A non-ASCII sender calls for SMTPUTF8 and a non-ASCII message for BODY=8BITMIME. This message
  // already ends in CR LF, so only the terminator follows.
  Transaction utf = run_send(kEhlo, "\xE5\xBC\xA0@example.test", {"b@example.test"},
                             "Subject: \xE4\xBD\xA0\r\n\r\nhi\r\n", &r);
  ASSERT_TRUE(r);
  EXPECT_EQ(utf.commands[1], "MAIL FROM:<\xE5\xBC\xA0@example.test> SMTPUTF8 BODY=8BITMIME");
  EXPECT_EQ(utf.data, "Subject: \xE4\xBD\xA0\r\n\r\nhi\r\n.\r\n");  // no extra empty line
}

TEST(SmtpClient, NonAsciiWithoutExtensionsIsRefusedBeforeMailFrom) {
  std::expected<void, SmtpClientError> r;
  // This server lists no extensions. The message is plain ASCII, so the recipient's address alone
  // causes the refusal.
  Transaction t = run_send("250 mx\r\n", "a@example.test", {"\xE5\xBC\xA0@example.test"},
                           "Subject: x\r\n\r\nhi", &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "Envelope contains non-ascii chars but server does not support SMTPUTF8");
  // Set when the client itself declines to send, as opposed to a rejection by the server.
  EXPECT_TRUE(r.error().refused_locally);
  // The reverse of the run above: an ASCII envelope with one accented letter in the body.
  t = run_send("250 mx\r\n", "a@example.test", {"b@example.test"}, "Subject: x\r\n\r\nh\xC3\xA9",
               &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "Message contains non-ascii chars but server does not support 8BITMIME");
  EXPECT_TRUE(r.error().refused_locally);
  // These are the commands of the second run; no transaction was even started.
  for (const std::string& c : t.commands) EXPECT_FALSE(c.starts_with("MAIL")) << c;
}

TEST(SmtpClient, RcptRejectionIsAReplyError) {
  ScriptedPeer peer([](PeerConn& c) {
    greet(c);
    c.line();
    c.send("250 ok\r\n");
    c.line();
    // The sender was accepted and the only recipient is refused, so the transaction ends before
    // DATA.
    c.send("550 5.1.1 no such user\r\n");
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  const std::vector<std::string> rcpts = {"x@example.test"};
  auto r = client.send_mail("a@example.test", rcpts, "S: x\r\n\r\nb", in_seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_reply());
  // False means that the server never received a complete message, so it cannot have accepted it.
  EXPECT_FALSE(client.data_terminator_sent());
  EXPECT_EQ(r.error().display(), "permanent error (550): 5.1.1 no such user");
}

TEST(SmtpClient, SilenceAfterTheTerminatorIsATimeout) {
  ScriptedPeer peer([](PeerConn& c) {
    greet(c);
    c.line();
    c.send("250 ok\r\n");
    c.line();
    c.send("250 ok\r\n");
    c.line();
    c.send("354 go\r\n");
    // Reads the whole message and then stays silent, leaving the client waiting for the final
    // reply.
    c.data();
    c.wait_closed();
  });
  SmtpClient client(peer.stream());
  ASSERT_TRUE(client.open(in_seconds(5)));
  const std::vector<std::string> rcpts = {"x@example.test"};
  // The 300 ms cover the complete transaction, so the scripted replies before the silence must fit
  // in them too.
  auto r = client.send_mail("a@example.test", rcpts, "S: x\r\n\r\nb",
                            Clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SmtpClientError::Kind::timeout);
  // The terminator went out, so the server may have taken the message although no reply came. That
  // sets this timeout apart from one before the end of the data, after which nothing can have been
  // delivered.
  EXPECT_TRUE(client.data_terminator_sent());
}

}  // namespace
}  // namespace kiv::smtp
