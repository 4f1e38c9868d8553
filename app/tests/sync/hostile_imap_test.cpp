// The sync pass against a hostile scripted IMAP server: a server that sends
// one message many times, one that sends more than a command may receive,
// and one that keeps a command open with untagged noise. Each must end in a
// clean failure or a single stored message, and leave the account usable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/sync/engine.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "base/text.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::app::sync {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using mail::MailError;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMessage =
    "From: a@example.test\r\nTo: alice@example.test\r\nSubject: once\r\n"
    "Message-ID: <once@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nhello\r\n";

// Answers what the pass asks for an inbox holding UID 1; `list` and `fetch`
// answer LIST and the body fetch (the tag given), false ending the session.
struct Script {
  std::function<bool(ScriptedConnection&, const std::string& tag)> list;
  std::function<bool(ScriptedConnection&, const std::string& tag)> fetch;
};

bool send_fetch_copies(ScriptedConnection& c, const std::string& tag, const std::string& body,
                       int copies) {
  std::string one = "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] {" + std::to_string(body.size()) +
                    "}\r\n" + body + ")\r\n";
  for (int i = 0; i < copies; ++i) {
    if (!c.send(one)) return false;
  }
  return c.send(tag + " OK fetched\r\n").has_value();
}

void serve_imap(ScriptedConnection& c, const Script& script) {
  c.timeout = 10s;
  if (!c.send("* OK [CAPABILITY IMAP4rev1] hostile ready\r\n")) return;
  while (true) {
    auto line = c.read_line();
    if (!line) return;
    std::string tag = line->substr(0, line->find(' '));
    std::string command = text::ascii_upper(line->substr(std::min(line->size(), tag.size() + 1)));
    std::string reply;
    if (command.starts_with("ID")) {
      reply = "* ID NIL\r\n" + tag + " OK id\r\n";
    } else if (command.starts_with("LIST")) {
      if (!script.list(c, tag)) return;
      continue;
    } else if (command.starts_with("SELECT")) {
      reply = "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n";
    } else if (command.starts_with("STATUS")) {
      reply = "* STATUS INBOX (UIDVALIDITY 7 UIDNEXT 2)\r\n" + tag + " OK status\r\n";
    } else if (command.starts_with("UID FETCH") &&
               command.find("RFC822.SIZE") != std::string::npos) {
      reply = "* 1 FETCH (UID 1 RFC822.SIZE " + std::to_string(kMessage.size()) + ")\r\n" + tag +
              " OK sizes\r\n";
    } else if (command.starts_with("UID FETCH") && command.find("BODY") != std::string::npos) {
      if (!script.fetch(c, tag)) return;
      continue;
    } else if (command.starts_with("LOGOUT")) {
      (void)c.send("* BYE\r\n" + tag + " OK bye\r\n");
      return;
    } else {
      reply = tag + " OK done\r\n";
    }
    if (!c.send(reply)) return;
  }
}

bool list_inbox(ScriptedConnection& c, const std::string& tag) {
  return c.send("* LIST () \"/\" INBOX\r\n" + tag + " OK listed\r\n").has_value();
}

class HostileImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-hostile-ca");
    ASSERT_TRUE(ca) << ca.error();
    ca_ = new kiv::testing::OwnedTestCa(std::move(*ca));
  }
  static void TearDownTestSuite() { delete ca_; }

  // A harness whose IMAP client has small command bounds, and an account on
  // a server running `script` for each connection (`second` for the later
  // ones when given).
  void start(Script script, std::optional<Script> second = std::nullopt) {
    harness_.emplace(ca_->ca_file, [](imap::ImapClientOptions& o) {
      o.command.max_message_bytes = size_t{4} << 20;
      o.command.base_time = 1500ms;
      o.io_timeout = 10s;
    });
    auto connections = std::make_shared<std::atomic<int>>(0);
    auto server = ScriptedServer::start(
        [script, second, connections](ScriptedConnection& c) {
          bool first = connections->fetch_add(1) == 0;
          serve_imap(c, first || !second ? script : *second);
        },
        kiv::testing::tls_server_options(*ca_));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    account_ = testing::loopback_account("hostile", "alice@example.test", server_->port());
    harness_->add_account(account_, "alice-secret");
  }

  std::expected<SyncPassOutcome, SyncRunFailure> run() {
    auto done = testing::run_task(
        harness_->runtime(),
        run_account_sync_with_cause(
            account_.id, harness_->state(), harness_->app(),
            [](AppState&, AppHandle&, std::string,
               std::vector<NotifyCandidate>) -> platform::Task<void> { co_return; }));
    EXPECT_TRUE(done) << "no answer";
    if (!done) return std::unexpected(SyncRunFailure{AppError("TEST", "no answer"), std::nullopt});
    return std::move(*done);
  }

  // The progress events of the last run.
  std::vector<json::Value> progress() {
    std::vector<json::Value> out;
    for (auto& [event, payload] : harness_->app().take()) {
      if (event == kSyncProgressEvent) out.push_back(std::move(payload));
    }
    return out;
  }

  void TearDown() override {
    harness_.reset();
    server_.reset();
  }

  static kiv::testing::OwnedTestCa* ca_;
  std::optional<testing::SyncHarness> harness_;
  std::unique_ptr<ScriptedServer> server_;
  mail::AccountConfig account_;
};

kiv::testing::OwnedTestCa* HostileImap::ca_ = nullptr;

TEST_F(HostileImap, AMessageSentManyTimesIsStoredAndCountedOnce) {
  start({list_inbox, [](ScriptedConnection& c, const std::string& tag) {
           return send_fetch_copies(c, tag, kMessage, 5);
         }});
  auto passed = run();
  ASSERT_TRUE(passed) << passed.error().error.code;
  EXPECT_EQ(passed->new_messages, 1u);
  EXPECT_EQ(harness_->number("SELECT count(*) FROM messages"), 1);
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fetched"], 1u);
  EXPECT_EQ(events[0]["total"], 1u);
}

TEST_F(HostileImap, AnAnswerPastTheCommandsByteBoundFailsCleanly) {
  // Twelve 1 MiB copies of UID 1 against a 4 MiB bound: the fetch stops at
  // the bound instead of holding every copy.
  const std::string huge = kMessage + std::string(size_t{1} << 20, 'x') + "\r\n";
  start({list_inbox, [huge](ScriptedConnection& c, const std::string& tag) {
           return send_fetch_copies(c, tag, huge, 12);
         }});
  auto passed = run();
  ASSERT_FALSE(passed);
  ASSERT_TRUE(passed.error().cause);
  EXPECT_EQ(*passed.error().cause,
            MailError::protocol("response exceeds the size limit of one command"));
  EXPECT_EQ(passed.error().error.code, "PROTOCOL_ERROR");
  EXPECT_EQ(harness_->number("SELECT count(*) FROM messages"), 0);
  EXPECT_TRUE(progress().empty());
}

TEST_F(HostileImap, NoiseCannotHoldACommandPastItsTimeBound) {
  // LIST answered only by "* OK tick" every 200 ms (for 30 s at most); the
  // next connection is a plain server with no folders.
  auto ticking = [](ScriptedConnection& c, const std::string& tag) {
    for (int i = 0; i < 150; ++i) {
      if (!c.send("* OK tick\r\n")) return false;
      std::this_thread::sleep_for(200ms);
    }
    return c.send(tag + " OK listed at last\r\n").has_value();
  };
  auto nothing = [](ScriptedConnection& c, const std::string& tag) {
    return c.send(tag + " OK listed\r\n").has_value();
  };
  start({ticking, nullptr}, Script{nothing, nullptr});
  auto began = Clock::now();
  auto passed = run();
  auto took = Clock::now() - began;
  ASSERT_FALSE(passed);
  ASSERT_TRUE(passed.error().cause);
  EXPECT_EQ(*passed.error().cause, MailError::network("timeout: imap command timed out"));
  EXPECT_EQ(passed.error().error.code, "TIMEOUT");
  // The bound is 1.5 s; far less than the server's 30 s of noise.
  EXPECT_LT(took, 15s);
  // The account's flag lock is free again: the next pass runs at once.
  auto again = run();
  ASSERT_TRUE(again) << again.error().error.code;
}

}  // namespace
}  // namespace kiv::app::sync
