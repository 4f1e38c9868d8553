// The SMTP server's faults, each step with each action, seen by a client
// that speaks the protocol by hand: where the session ends, how, how long
// the server held still, and whether the message was kept. One server
// serves the whole table, its fault changed between the sessions through
// the control file, as a long-lived server does for runs of another process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/servers/fault_control.h"
#include "tests/support/servers/smtp_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::testing {
namespace {

using std::chrono::milliseconds;
using Step = SmtpFault::Step;
using Action = SmtpFault::Action;

constexpr milliseconds kSmtpStall{300};
// The server's stall starts when it accepts, a little before the client's
// clock starts its wait, and the wait is truncated to whole milliseconds.
constexpr milliseconds kStallClockSlack{50};

// Where a session ended ("connect" .. "dot", "quit", or "done" when it
// went through), how ("refused", "drop", "4xx", "5xx", "ok"), and the
// longest wait for one answer.
struct SessionEnd {
  std::string at;
  std::string how;
  milliseconds longest{0};
};

std::string reply_class(const std::expected<std::vector<std::string>, std::string>& reply) {
  if (!reply || reply->empty()) return "drop";
  const char first = reply->back().empty() ? '?' : reply->back()[0];
  if (first == '2' || first == '3') return "ok";
  if (first == '4') return "4xx";
  if (first == '5') return "5xx";
  return "drop";
}

// Greeting, EHLO, STARTTLS, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, the body,
// QUIT: the first answer that is not a success ends it.
SessionEnd run_session(const SmtpServer& server) {
  SessionEnd end;
  auto client = WireClient::connect(server.host(), server.plain_port());
  if (!client) return {"connect", "refused"};
  const auto& user = server.user();
  const std::string auth = "AUTH PLAIN " + base64::encode(std::string("\0", 1) + user.name +
                                                          std::string("\0", 1) + user.password);
  const std::string body =
      "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: fault\r\n\r\nline one\r\n"
      "line two\r\n.\r\n";
  const struct {
    const char* at;
    std::string command;
    bool body;
  } steps[] = {
      {"greeting", "", false},
      {"ehlo", "EHLO client.example.test", false},
      {"starttls", "STARTTLS", false},
      {"ehlo", "EHLO client.example.test", false},
      {"auth", auth, false},
      {"mail", "MAIL FROM:<" + user.name + ">", false},
      {"rcpt", "RCPT TO:<bob@example.test>", false},
      {"data", "DATA", false},
      {"dot", body, true},
      {"quit", "QUIT", false},
  };
  for (const auto& step : steps) {
    const auto started = std::chrono::steady_clock::now();
    std::expected<std::vector<std::string>, std::string> reply;
    if (step.body) {
      auto sent = client->send(step.command);
      reply = sent ? client->smtp("") : std::unexpected(sent.error());
    } else {
      reply = client->smtp(step.command);
    }
    if (reply && step.command == "STARTTLS" && reply_class(reply) == "ok") {
      if (auto tls = client->start_tls(server.ca_file(), "localhost"); !tls) {
        reply = std::unexpected(tls.error());
      }
    }
    end.longest = std::max(end.longest, std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - started));
    if (const std::string how = reply_class(reply); how != "ok") {
      end.at = step.at;
      end.how = how;
      return end;
    }
  }
  end.at = "done";
  end.how = "ok";
  return end;
}

class SmtpFaultIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write into a connection the server dropped must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = SmtpServer::start();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no server";
  }
  static std::optional<SmtpServer> server_;
};
std::optional<SmtpServer> SmtpFaultIntegration::server_;

TEST_F(SmtpFaultIntegration, EachStepDropsStallsOrRepliesAsSet) {
  struct Case {
    Step step;
    Action action;
    const char* at;
    const char* how;
    bool kept;
  };
  // Reply actions at a command end the session at that command; a stall
  // only delays it. Faults past the body keep the message or not as a real
  // server would have: dropped after the dot it was kept, refused it was not.
  std::vector<Case> cases;
  for (Step step : {Step::ehlo, Step::starttls, Step::auth, Step::mail, Step::rcpt, Step::data}) {
    const char* name = smtp_fault_step_name(step).data();
    cases.push_back({step, Action::drop, name, "drop", false});
    cases.push_back({step, Action::stall, "done", "ok", true});
    cases.push_back({step, Action::temporary, name, "4xx", false});
    cases.push_back({step, Action::permanent, name, "5xx", false});
  }
  const Case others[] = {
      {Step::connect, Action::drop, "connect", "refused", false},
      {Step::connect, Action::stall, "greeting", "drop", false},
      {Step::connect, Action::temporary, "greeting", "4xx", false},
      {Step::connect, Action::permanent, "greeting", "5xx", false},
      {Step::greeting, Action::drop, "greeting", "drop", false},
      {Step::greeting, Action::stall, "done", "ok", true},
      {Step::greeting, Action::temporary, "greeting", "4xx", false},
      {Step::greeting, Action::permanent, "greeting", "5xx", false},
      {Step::body, Action::drop, "dot", "drop", false},
      {Step::body, Action::stall, "done", "ok", true},
      {Step::body, Action::temporary, "dot", "4xx", false},
      {Step::body, Action::permanent, "dot", "5xx", false},
      {Step::dot, Action::drop, "dot", "drop", true},
      {Step::dot, Action::stall, "done", "ok", true},
      {Step::dot, Action::temporary, "dot", "4xx", false},
      {Step::dot, Action::permanent, "dot", "5xx", false},
      {Step::accepted, Action::drop, "quit", "drop", true},
      {Step::accepted, Action::stall, "done", "ok", true},
      {Step::accepted, Action::temporary, "quit", "4xx", true},
      {Step::accepted, Action::permanent, "quit", "5xx", true},
  };
  cases.insert(cases.end(), std::begin(others), std::end(others));

  for (const Case& c : cases) {
    const std::string name = std::string(smtp_fault_step_name(c.step)) + "/" +
                             std::string(smtp_fault_action_name(c.action));
    ASSERT_TRUE(server_->set_fault(SmtpFault{c.step, c.action, kSmtpStall})) << name;
    auto before = server_->received();
    ASSERT_TRUE(before) << before.error();
    const SessionEnd end = run_session(*server_);
    EXPECT_EQ(end.at, c.at) << name;
    EXPECT_EQ(end.how, c.how) << name;
    if (c.action == Action::stall) {
      EXPECT_GE(end.longest, kSmtpStall - kStallClockSlack) << name;
    }
    // The record is written before the answer that the session waited for.
    auto after = c.kept ? server_->wait_for_messages(before->size() + 1) : server_->received();
    ASSERT_TRUE(after) << name << ": " << after.error();
    EXPECT_EQ(after->size(), before->size() + (c.kept ? 1 : 0)) << name;
  }

  // Back to no fault, the refusing listeners open again on the same ports.
  ASSERT_TRUE(server_->set_fault(SmtpFault{Step::connect, Action::drop}));
  EXPECT_EQ(run_session(*server_).how, "refused");
  ASSERT_TRUE(server_->set_fault(std::nullopt));
  const SessionEnd clean = run_session(*server_);
  EXPECT_EQ(clean.at, "done");
}

TEST_F(SmtpFaultIntegration, AnotherProcessSwitchesTheFaultThroughTheControlFile) {
  // What a separate process writes; the server answers each generation.
  const json::Value rcpt{{"step", "rcpt"}, {"action", "permanent"}, {"stallMs", 0}};
  ASSERT_TRUE(write_fault_control(server_->control_file(), {{"fault", rcpt}}));
  const auto first = applied_generation(server_->control_file());
  ASSERT_TRUE(first);
  EXPECT_EQ(run_session(*server_).at, "rcpt");
  ASSERT_TRUE(write_fault_control(server_->control_file(), {{"fault", nullptr}}));
  EXPECT_EQ(applied_generation(server_->control_file()), *first + 1);
  EXPECT_EQ(run_session(*server_).at, "done");
}

TEST(SmtpFaultOptionsIntegration, CloseAfterDataKeepsTheMessageUnansweredAndProbesRunAtConnect) {
  std::signal(SIGPIPE, SIG_IGN);
  SmtpOptions options;
  options.close_after_data = true;
  options.connect_probe = {"/bin/sh", "-c", "echo probed"};
  auto server = SmtpServer::start(options);
  ASSERT_TRUE(server) << server.error();
  const SessionEnd end = run_session(*server);
  EXPECT_EQ(end.at, "dot");
  EXPECT_EQ(end.how, "drop");
  auto kept = server->wait_for_messages(1);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 1u);
  auto probes = server->probes();
  ASSERT_TRUE(probes) << probes.error();
  EXPECT_EQ(*probes, std::vector<std::string>{"probed\n"});
}

}  // namespace
}  // namespace kiv::testing
