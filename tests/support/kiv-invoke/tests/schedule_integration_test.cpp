// Invitations and reminders through kiv-invoke: messages made by icalendar
// and Python's email package in Dovecot, synced by `sync_account`, scanned
// with `ai_schedule_scan_message` and read back with `ai_schedule_hint`;
// and the reminder ticker of `kiv-invoke --background` on a private
// session bus with the recording notification server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "mail-core/schedule/ics.h"
#include "mail-core/schedule/recurrence.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/notification_bus.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using kiv::json::Value;
using kiv::mail::calendar_event_id;
using kiv::testing::InvokeSession;
using kiv::testing::SeedMessage;

constexpr const char* kUser = "cal@example.test";
constexpr const char* kPassword = "cal-secret";
constexpr int64_t kMar1_0900Z = 1898586000;  // 2030-03-01T09:00:00Z

// The messages of make_invitations.py, by name.
std::map<std::string, std::string> sch_invitations(const std::filesystem::path& dir) {
  const std::string cmd = std::string("/usr/bin/python3 ") + KIV_SOURCE_DIR +
                          "/tests/support/kiv-invoke/tests/make_invitations.py " + dir.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[entry.path().stem().string()] = bytes.str();
  }
  return out;
}

class ScheduleInvokeIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() { start_dovecot_for({{kUser, kPassword}}); }
  static void TearDownTestSuite() { stop_servers(); }
};

Value sch_hint(InvokeSession& s, const std::string& id) {
  return s.resolve("ai_schedule_hint", {{"messageId", id}});
}
Value sch_scan(InvokeSession& s, const std::string& id) {
  return s.resolve("ai_schedule_scan_message", {{"messageId", id}});
}
Value sch_ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }

TEST_F(ScheduleInvokeIntegration, InvitationsFromSyncedMail) {
  auto dir = kiv::testing::TempDir::create("kiv-invitations");
  ASSERT_TRUE(dir);
  auto mail = sch_invitations(dir->path());
  const std::vector<std::string> order = {"calendar_part", "invite_ics", "upper_ics", "zones",
                                          "clash"};
  std::vector<SeedMessage> seeds;
  for (const auto& name : order) {
    ASSERT_TRUE(mail.contains(name)) << name;
    seeds.push_back({mail[name], {}, ""});
  }
  auto s = start();
  add_and_sync(*s, dovecot(), "c", kUser, seeds);
  auto id = [](int uid) { return "c:c:INBOX:" + std::to_string(uid); };

  // The user's own event under the id that the "clash" invitation derives.
  const int64_t clash_start = kMar1_0900Z + 4 * 86400;
  const std::string clash_id = calendar_event_id("clash@example.test", clash_start);
  write_store("INSERT INTO ai_events (id, title, start_at, source, confirmed) VALUES ('" +
              clash_id + "', 'mine', " + std::to_string(clash_start) + ", 'user', 1)");

  EXPECT_EQ(sch_scan(*s, " " + id(1) + " "), sch_ok(1));
  EXPECT_EQ(sch_scan(*s, id(2)), sch_ok(1));
  EXPECT_EQ(sch_scan(*s, id(3)), sch_ok(0));  // Invite.ICS is not a calendar file
  EXPECT_EQ(sch_scan(*s, id(4)), sch_ok(2));
  EXPECT_EQ(sch_scan(*s, id(5)), sch_ok(0));

  // A text/calendar part: the folded SUMMARY joined, the VALARM's text
  // ignored, the description cut to 500 characters.
  Value first = sch_hint(*s, id(1));
  ASSERT_EQ(first["data"].size(), 1u) << first.dump();
  const Value& e = first["data"][0];
  EXPECT_EQ(e["id"], calendar_event_id("meet-1@example.test", kMar1_0900Z));
  EXPECT_EQ(e["title"],
            "Quarterly planning review with the whole product group, the guests and the board");
  EXPECT_EQ(e["startAt"], kMar1_0900Z);
  EXPECT_EQ(e["endAt"], kMar1_0900Z + 3600);
  EXPECT_EQ(e["description"], std::string(500, 'd'));
  EXPECT_EQ(e["location"], "Room 5");
  EXPECT_EQ(e["source"], "ics");
  EXPECT_EQ(e["sourceMessage"], id(1));
  EXPECT_EQ(e["confirmed"], true);
  EXPECT_EQ(e["remindMinutes"], 15);
  EXPECT_EQ(e["approximate"], false);

  // The attached invite.ics: a whole day from local midnight.
  Value day = sch_hint(*s, id(2));
  ASSERT_EQ(day["data"].size(), 1u) << day.dump();
  auto midnight =
      kiv::mail::ics_time_to_unix(kiv::mail::IcsTime(kiv::mail::ics_time::Date{2030, 3, 2}));
  ASSERT_TRUE(midnight);
  EXPECT_EQ(day["data"][0]["allDay"], true);
  EXPECT_EQ(day["data"][0]["startAt"], midnight->unix);
  EXPECT_EQ(day["data"][0]["endAt"], midnight->unix + 86400);
  EXPECT_EQ(sch_hint(*s, id(3)), sch_ok(Value::array()));

  // TZID=+0800 is exact; TZID=Europe/Paris is read as the machine's zone.
  Value zones = sch_hint(*s, id(4));
  ASSERT_EQ(zones["data"].size(), 2u) << zones.dump();
  EXPECT_EQ(zones["data"][0]["title"], "Fixed offset");
  EXPECT_EQ(zones["data"][0]["startAt"], kMar1_0900Z + 2 * 86400);  // 17:00 +08:00
  EXPECT_EQ(zones["data"][0]["approximate"], false);
  EXPECT_EQ(zones["data"][1]["title"], "Paris");
  EXPECT_EQ(zones["data"][1]["approximate"], true);

  // The invitation did not take over the user's event.
  EXPECT_EQ(sch_hint(*s, id(5)), sch_ok(Value::array()));
  EXPECT_EQ(sql("SELECT title || '/' || source FROM ai_events WHERE id='" + clash_id + "'"),
            "mine/user");

  // A rescan keeps what the user chose.
  const std::string eid = e["id"];
  EXPECT_EQ(s->resolve("ai_event_confirm", {{"id", eid}, {"confirmed", false}}), sch_ok(true));
  EXPECT_EQ(s->resolve("ai_event_set_remind", {{"id", eid}, {"minutes", 45}}), sch_ok(true));
  EXPECT_EQ(s->resolve("ai_event_mute", {{"id", eid}, {"muted", true}}), sch_ok(true));
  EXPECT_EQ(sch_scan(*s, id(1)), sch_ok(1));
  Value again = sch_hint(*s, id(1));
  ASSERT_EQ(again["data"].size(), 1u);
  EXPECT_EQ(again["data"][0]["confirmed"], false);
  EXPECT_EQ(again["data"][0]["remindMinutes"], 45);
  EXPECT_EQ(again["data"][0]["muted"], true);
  EXPECT_EQ(again["data"][0]["createdAt"], e["createdAt"]);

  // The window list sees them too.
  Value listed =
      s->resolve("ai_events_list",
                 {{"from", kMar1_0900Z - 1}, {"until", kMar1_0900Z + 10 * 86400}, {"limit", 500}});
  EXPECT_EQ(listed["data"].size(), 5u) << listed.dump();

  // Without the source there is nothing to read.
  write_store("UPDATE messages SET raw=NULL WHERE id='" + id(2) + "'");
  const Value missing{{"ok", false},
                      {"error", Value{{"code", "NOT_FOUND"}, {"message", "邮件原文未下载"}}}};
  EXPECT_EQ(sch_scan(*s, id(2)), missing);
  EXPECT_EQ(sch_scan(*s, "c:c:INBOX:99"), missing);
  EXPECT_TRUE(s->call("ai_schedule_scan_message", Value::object()).contains("reject"));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ScheduleInvokeIntegration, ReminderNotifiedOnceOnTheSessionBus) {
  auto bus = kiv::testing::NotificationBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto s = start({"DBUS_SESSION_BUS_ADDRESS=" + bus->address()},
                 {"--background", "--reminder-period-ms=100"});
  ASSERT_TRUE(s->running());
  // Once the program answers (its start-up can be slow on a loaded
  // machine), an event due now: it starts in 15 minutes, the default lead.
  ASSERT_EQ(s->resolve("ping", Value::object())["ok"], true) << s->err();
  auto event_row = [](const std::string& id, const std::string& title,
                      const std::string& location) {
    const int64_t start = kiv::time::unix_seconds_now() + 15 * 60 - 1;
    return "INSERT INTO ai_events (id, title, start_at, end_at, location, source, confirmed, "
           "remind_minutes) VALUES ('" +
           id + "', '" + title + "', " + std::to_string(start) + ", " +
           std::to_string(start + 600) + ", '" + location + "', 'user', 1, 15)";
  };
  write_store(event_row("ev-first", "<b>Plan</b>", "<b>Room 5</b>"));

  Value reminder;
  ASSERT_TRUE(s->wait_for_event(
      [&](const Value& line) {
        if (line["event"] != "ai://reminder") return false;
        reminder = line["payload"];
        return true;
      },
      kiv::testing::kLoadedWait))
      << s->err();
  EXPECT_EQ(reminder.size(), 16u);
  EXPECT_EQ(reminder["id"], "ev-first");
  EXPECT_EQ(reminder["title"], "<b>Plan</b>");
  auto shown = bus->wait_for(1, kiv::testing::kLoadedWait);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "<b>Plan</b>");
  // The body is plain text: the markup the server would read is escaped.
  EXPECT_NE(shown[0].body.find(" \u00b7 &lt;b&gt;Room 5&lt;/b&gt;"), std::string::npos)
      << shown[0].body;

  s->events();
  // Ticks go on meanwhile; a second due event shows up alone.
  write_store(event_row("ev-second", "", ""));
  shown = bus->wait_for(2, kiv::testing::kLoadedWait);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].summary, "日程提醒");
  ASSERT_TRUE(s->wait_for_event(
      [](const Value& line) {
        return line["event"] == "ai://reminder" && line["payload"]["id"] == "ev-second";
      },
      kiv::testing::kLoadedWait));
  std::vector<std::string> ids;
  for (const auto& line : s->events()) {
    if (line["event"] == "ai://reminder") ids.push_back(line["payload"]["id"]);
  }
  EXPECT_EQ(ids, std::vector<std::string>{"ev-second"});
  EXPECT_EQ(s->finish(), 0) << s->err();
  EXPECT_EQ(bus->notifications().size(), 2u);
}

}  // namespace
