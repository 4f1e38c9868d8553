// The mail-center poll in kiv-invoke --background against the fake mail
// center and a stand-in notification server: its first pass asks every
// active mailbox at once, in order, announces nothing, and a new unread
// message that the UI's first inbox page brings is announced once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"
#include "tests/support/servers/notification_bus.h"

namespace {

using namespace std::chrono_literals;
using kiv::json::Value;
using kiv::testing::InvokeSession;

// Checks the background poll from outside, through the requests the fake logs and the
// notifications a bus of its own receives. The test uses two runs on one store: a plain one signs
// in, adds the accounts and ends, then a second one started with --background polls them. The bus
// must be up before that second start, because its address goes into the program's environment.
class CenterPollInvokeIntegration : public kiv::testing::CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    auto bus = kiv::testing::NotificationBus::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_.emplace(std::move(*bus));
    // Replaces the two mailboxes of the base fixture with three, so that one can be switched off
    // between two active ones.
    fake_->set_mailboxes(
        "sub-1",
        {{"a@center.test", "A", true}, {"b@center.test", "B", true}, {"c@center.test", "C", true}});
  }

  std::unique_ptr<InvokeSession> start_polling() {
    // The bus address in the environment leads the program's notifications to `bus_` instead of a
    // desktop session.
    return start({"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}, {"--background"});
  }

  // "<mailbox> <path>" of the poll's requests so far, once `count` have come
  // (bounded wait).
  std::vector<std::string> poll_requests(std::size_t count) const {
    std::vector<std::string> seen;
    // At most 200 rounds of 50 ms, about 10 seconds. When time runs out the shorter list is
    // returned, so the caller's comparison shows what is missing; a longer list can come back as
    // well.
    for (int i = 0; i < 200; ++i) {
      seen.clear();
      for (const auto& r : fake_->requests()) {
        if (r.path == "/api/v1/mail/desktop/outbound" ||
            r.path == "/api/v1/mail/desktop/messages") {
          // The first 20 characters are "/api/v1/mail/desktop", which leaves "/outbound" or
          // "/messages". A request without a mailbox shows as "?".
          seen.push_back(r.query_value("mailbox").value_or("?") + " " + r.path.substr(20));
        }
      }
      if (seen.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  std::optional<kiv::testing::NotificationBus> bus_;
};

TEST_F(CenterPollInvokeIntegration, FirstPassAtOnceThenNewMailAnnouncedOnce) {
  // Three mailboxes, the second switched off; every message announced.
  std::string a;
  {
    auto s = start();
    Value started = s->resolve("center_auth_start", Value{{"origin", fake_->origin()}});
    // Confirmed before the first poll, so a single poll already brings the connection.
    ASSERT_TRUE(fake_->confirm(started["data"]["flow"], "sub-1"));
    Value done = s->resolve("center_auth_poll", Value{{"flow", started["data"]["flow"]}});
    Value added = s->resolve(
        "center_accounts_add",
        Value{{"connectionId", done["data"]["connection"]["id"]},
              {"addresses", Value::array({"a@center.test", "b@center.test", "c@center.test"})}});
    ASSERT_EQ(added["data"].size(), 3u) << added.dump();
    a = added["data"][0]["id"];
    // Switches off the middle mailbox, which must then be missing from the poll's requests.
    ASSERT_EQ(s->resolve("center_account_update", Value{{"accountId", added["data"][1]["id"]},
                                                        {"displayName", "B"},
                                                        {"disabled", true}})["ok"],
              true);
    ASSERT_EQ(s->resolve("ai_notify_strictness_set", {{"strictness", "all"}})["ok"], true);
    EXPECT_EQ(s->finish(), 0);
  }
  // Added before the poll starts, so the first pass meets an unread message and still has to stay
  // silent.
  fake_->add_message({.mailbox = "a@center.test",
                      .subject = "Seen before",
                      .sender = "old@x.test",
                      .received_at = "2026-03-01T10:00:00+00:00"});
  // Drops the requests of the setup run, so that the log holds only what the poll sends.
  fake_->clear_requests();

  auto s = start_polling();
  // Two requests for each of the two active mailboxes, outbox before messages, with one mailbox
  // finished before the next.
  EXPECT_EQ(poll_requests(4),
            (std::vector<std::string>{"a@center.test /outbound", "a@center.test /messages",
                                      "c@center.test /outbound", "c@center.test /messages"}));
  // Absence cannot be waited for, so a wrong notification gets half a second to arrive.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(bus_->notifications().empty());  // the first scan only records

  const std::string fresh = fake_->add_message({.mailbox = "a@center.test",
                                                .subject = "Fresh news",
                                                .sender = "Ann <ann@x.test>",
                                                .received_at = "2026-03-02T10:00:00+00:00"});
  const Value inbox = Value::parse(
      R"({"method":"GET","path":"/messages","query":{"folder":"inbox","page":"1","page_size":"100"}})");
  ASSERT_EQ(center_call(*s, a, inbox.dump())["ok"], true);
  auto shown = bus_->wait_for(1, 10s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "ann@x.test");
  EXPECT_EQ(shown[0].body, "Fresh news");
  std::size_t events = 0;
  for (const auto& e : s->events()) {
    // Adds 1 for each event whose payload names exactly this account and message, so a repeated
    // event would give 2.
    events += e["event"] == "mail://new" && e["payload"] == "center:" + a + ":" + fresh;
  }
  EXPECT_EQ(events, 1u);

  // Fetched again: nothing new.
  ASSERT_EQ(center_call(*s, a, inbox.dump())["ok"], true);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bus_->notifications().size(), 1u);
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
