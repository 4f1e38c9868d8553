// The mail-center fake's faults on the outbound POST and GET, each seen by
// a plain HTTP client: what the client got, how late, whether the request
// reached the record and whether it was carried out; then the same faults
// switched by a control file, and sent items that stay pending a while.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "tests/support/eventually.h"
#include "tests/support/servers/fault_control.h"
#include "tests/support/servers/mail_center_fake.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {
namespace {

using json::Value;
using std::chrono::milliseconds;

constexpr const char* kSubject = "subject-1";
constexpr const char* kBox = "team@center.test";
constexpr const char* kOutbound = "/api/v1/mail/desktop/outbound";
// Long enough to measure and far below the client's 10 second read timeout, so a stalled request
// still ends with its answer.
constexpr milliseconds kCenterStall{300};

// Runs a fake with one enabled mailbox and reduces each request to a short outcome and a duration.
// send() and query() show the client's side; recorded() and carried_out() ask the fake directly,
// so an active fault cannot disturb those checks.
class MailCenterFaultIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MailCenterFake::start();
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    fake_->set_mailboxes(kSubject, {{kBox, "Team", true}});
    token_ = fake_->issue_token(kSubject);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", fake_->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    c.set_url_encode(false);
    return c;
  }
  // The query is appended as it stands, so callers pass it already encoded.
  static std::string target(std::string_view query = "") {
    std::string t = std::string(kOutbound) + "?mailbox=team%40center.test";
    if (!query.empty()) t += "&" + std::string(query);
    return t;
  }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  // A send of a new item; what the client saw ("status 200", "no answer:
  // <error>") and how long it took.
  struct Seen {
    // One of "refused", "no answer", "cut body" or "status N"; the tests compare these texts
    // exactly.
    std::string what;
    milliseconds took{0};
  };
  // The request is an argument of this call, so it has finished before the clock is read here.
  // `started` must be taken just before the request for the duration to cover it.
  static Seen seen(const httplib::Result& result, std::chrono::steady_clock::time_point started) {
    Seen s;
    s.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    if (!result) {
      // Only a failure to connect counts as refused. Every error after that, such as a closed
      // connection or a body cut short, reads as "no answer".
      s.what = result.error() == httplib::Error::Connection ? "refused" : "no answer";
    } else {
      s.what = "status " + std::to_string(result->status);
      if (result->status == 200 && !json::parse_strict(result->body)) s.what = "cut body";
    }
    return s;
  }
  // The id serves as the request id too and the revision is "new", so each call with a fresh id
  // creates and sends one item.
  Seen send(const std::string& id) const {
    const Value body = {{"id", id},      {"request_id", id},         {"mailbox", kBox},
                        {"mode", "new"}, {"to", {"x@example.test"}}, {"revision", "new"},
                        {"send", true}};
    auto c = client();
    const auto started = std::chrono::steady_clock::now();
    return seen(c.Post(target(), bearer(), json::write_ordered(body), "application/json"), started);
  }
  // Asks for one item by id. An id that matches nothing still gives status 200, so the outcome
  // tells about the connection and not about the item.
  Seen query(const std::string& id) const {
    auto c = client();
    const auto started = std::chrono::steady_clock::now();
    return seen(c.Get(target("id=" + id), bearer()), started);
  }
  bool carried_out(const std::string& id) const {
    for (const auto& item : fake_->outbound(kBox)) {
      if (item["id"] == id) return true;
    }
    return false;
  }
  // Counts requests on the outbound path since the last clear_requests().
  std::size_t recorded(std::string_view method) const {
    return fake_->requests(method, kOutbound).size();
  }

  std::optional<MailCenterFake> fake_;
  std::string token_;
};

struct FaultCase {
  const char* name;
  CenterFault fault;
  const char* what;  // as `Seen::what`
  bool recorded;
  // Whether the item exists in the fake afterwards; the GET test does not look at this column.
  bool carried_out;  // POST only
};

// The three drops look the same to the client and differ only in what the fake did: all are
// recorded, but only the last is carried out. A cut body also reads as "no answer", because
// httplib reports an incomplete body as an error, although the item was sent.
const FaultCase kFaultCases[] = {
    {"refused", CenterFault::refused(), "refused", false, false},
    {"dropped before reading", CenterFault::dropped_unread(), "no answer", true, false},
    {"dropped after reading", CenterFault::dropped_read(), "no answer", true, false},
    {"accepted then dropped", CenterFault::dropped(), "no answer", true, true},
    {"stalled", CenterFault::stalled(kCenterStall), "status 200", true, true},
    {"answered 500", CenterFault::answer(500), "status 500", true, false},
    {"body cut", CenterFault::cut(), "no answer", true, true},
};

TEST_F(MailCenterFaultIntegration, EachFaultOfThePostIsSeenAndCarriedOutOrNot) {
  int n = 0;
  for (const FaultCase& c : kFaultCases) {
    // Each case needs its own id, or an item left by an earlier case would satisfy carried_out().
    // The counter fills the last digit of the id, so the ids keep their length for up to ten
    // cases.
    const std::string id = "aaaaaaaa-aaaa-4aaa-8aaa-00000000000" + std::to_string(n++);
    // Without this the requests of the previous case would be counted as well.
    fake_->clear_requests();
    fake_->fail("POST", kOutbound, c.fault);
    const Seen s = send(id);
    fake_->clear_faults();
    EXPECT_EQ(s.what, c.what) << c.name;
    if (c.fault.kind == CenterFault::Kind::stall) {
      // Only the lower bound is checked, since a busy machine can make the request take longer.
      EXPECT_GE(s.took, kCenterStall) << c.name;
    }
    EXPECT_EQ(recorded("POST"), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(carried_out(id), c.carried_out) << c.name;
    // Both early drops are recorded, and the body tells them apart: here it was read before the
    // connection closed, while in the unread case below it stays empty.
    if (c.fault.kind == CenterFault::Kind::drop_read) {
      EXPECT_EQ(fake_->requests("POST", kOutbound)[0].json_body()["request_id"], id);
    }
    if (c.fault.kind == CenterFault::Kind::drop_unread) {
      EXPECT_EQ(fake_->requests("POST", kOutbound)[0].body, "") << "the body was read";
    }
    // The faults were taken once, or went with the clearing.
    EXPECT_EQ(send(id + "f").what, "status 200") << c.name;
  }
}

TEST_F(MailCenterFaultIntegration, EachFaultOfTheQueryIsSeen) {
  const std::string id = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  // Puts one item in place before the faults, and the last line of the test checks that it is
  // still the only one.
  ASSERT_EQ(send(id).what, "status 200");
  for (const FaultCase& c : kFaultCases) {
    fake_->clear_requests();
    fake_->fail("GET", kOutbound, c.fault);
    const Seen s = query(id);
    fake_->clear_faults();
    EXPECT_EQ(s.what, c.what) << c.name;
    if (c.fault.kind == CenterFault::Kind::stall) {
      EXPECT_GE(s.took, kCenterStall) << c.name;
    }
    EXPECT_EQ(recorded("GET"), c.recorded ? 1u : 0u) << c.name;
    EXPECT_EQ(query(id).what, "status 200") << c.name;
  }
  EXPECT_EQ(fake_->outbound(kBox).size(), 1u);
}

TEST_F(MailCenterFaultIntegration, ARefusalAfterAnAnswerRefusesTheNextConnectionUntilCleared) {
  // The rule names GET, but once that answer is given the next connection is refused whatever its
  // method, so the POST after it never reaches the fake.
  fake_->fail("GET", kOutbound, CenterFault::refused_after());
  EXPECT_EQ(query("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee").what, "status 200");
  EXPECT_EQ(send("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee").what, "refused");
  EXPECT_FALSE(carried_out("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee"));
  fake_->clear_faults();
  // The id can be used again because the refused send left no item behind.
  EXPECT_EQ(send("eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee").what, "status 200");
}

TEST_F(MailCenterFaultIntegration, AControlFileSwitchesFaultsBetweenRuns) {
  auto dir = TempDir::create("kiv-center-control");
  ASSERT_TRUE(dir) << dir.error();
  const auto control = dir->path() / "control.json";
  // The watch starts before the file exists; the first write comes later.
  ASSERT_TRUE(fake_->watch_control_file(control));
  // A rule set directly stays through the switches.
  fake_->fail("GET", "/api/v1/mail/desktop/unread-counts", CenterFault::answer(503), -1);

  // With times at -1 the rule is not used up, so both sends below are dropped, unlike the faults
  // that serve a single request.
  const Value drop_posts = {
      {"faults", {{{"method", "POST"}, {"path", kOutbound}, {"dropRead", true}, {"times", -1}}}}};
  ASSERT_TRUE(write_fault_control(control, drop_posts));
  EXPECT_EQ(send("cccccccc-cccc-4ccc-8ccc-000000000001").what, "no answer");
  EXPECT_EQ(send("cccccccc-cccc-4ccc-8ccc-000000000002").what, "no answer");

  // This rule names no method or path, and it replaces the earlier one: POST and GET are both
  // refused.
  ASSERT_TRUE(write_fault_control(control, {{"faults", {{{"refuse", true}}}}}));
  EXPECT_EQ(send("cccccccc-cccc-4ccc-8ccc-000000000003").what, "refused");
  EXPECT_EQ(query("cccccccc-cccc-4ccc-8ccc-000000000003").what, "refused");

  // An empty list takes back the rules that came from the file.
  ASSERT_TRUE(write_fault_control(control, {{"faults", Value::array()}}));
  EXPECT_EQ(send("cccccccc-cccc-4ccc-8ccc-000000000004").what, "status 200");
  // The first send was read and dropped, so no item came of it even after the fault was lifted.
  EXPECT_FALSE(carried_out("cccccccc-cccc-4ccc-8ccc-000000000001"));
  EXPECT_TRUE(carried_out("cccccccc-cccc-4ccc-8ccc-000000000004"));
  auto c = client();
  auto unread = c.Get("/api/v1/mail/desktop/unread-counts?mailbox=team%40center.test", bearer());
  ASSERT_TRUE(unread);
  // The rule set in code before the first write still answers, so switching the file replaces only
  // the file's own rules.
  EXPECT_EQ(unread->status, 503);
}

TEST_F(MailCenterFaultIntegration, SentItemsStayPendingForTheDelayThenTurnSent) {
  auto dir = TempDir::create("kiv-center-control");
  ASSERT_TRUE(dir) << dir.error();
  const auto control = dir->path() / "control.json";
  ASSERT_TRUE(fake_->watch_control_file(control));
  ASSERT_TRUE(write_fault_control(control, {{"faults", Value::array()}, {"sendDelayMs", 400}}));
  const std::string id = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
  // Taken before the request goes out, so this clock runs ahead of the fake's delay. Both
  // comparisons with 400 ms below depend on that order.
  const auto sent_at = std::chrono::steady_clock::now();
  auto c = client();
  const Value body = {{"id", id},      {"request_id", id},  {"mailbox", kBox},
                      {"mode", "new"}, {"revision", "new"}, {"send", true}};
  auto answer = c.Post(target(), bearer(), json::write_ordered(body), "application/json");
  ASSERT_TRUE(answer);
  const Value data = json::parse_strict(answer->body).value_or(Value())["data"];
  EXPECT_EQ(data["queued"], true);
  EXPECT_EQ(data["status"], "pending");
  // Each call asks the fake again over HTTP, so it can be polled until the status changes.
  auto status = [&] {
    auto got = c.Get(target("id=" + id), bearer());
    if (!got || got->status != 200) return std::string("no answer");
    auto parsed = json::parse_strict(got->body);
    return parsed ? (*parsed)["data"]["items"][0]["status"].get<std::string>() : "bad body";
  };
  const std::string first = status();
  // On a slow machine the first query may come after the delay has passed, so "pending" is only
  // required when less than 400 ms have gone by.
  if (std::chrono::steady_clock::now() - sent_at < milliseconds(400)) {
    EXPECT_EQ(first, "pending");
  }
  EXPECT_TRUE(eventually([&] { return status() == "sent"; }));
  // Guards against an item that turns sent too early; eventually() alone would accept that.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, milliseconds(400));

  // Without a delay a send is sent at once, as before.
  fake_->set_send_delay(milliseconds(0));
  EXPECT_EQ(send("dddddddd-dddd-4ddd-8ddd-000000000001").what, "status 200");
  EXPECT_EQ(fake_->outbound(kBox)[0]["status"], "sent");
}

}  // namespace
}  // namespace kiv::testing
