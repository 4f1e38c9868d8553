// Invitation reading: the VEVENT reader's line rules, the event each VEVENT
// becomes, and whole messages read into a real store file.
#include "mail-core/schedule/invite.h"

#include <gtest/gtest.h>

#include "../store/fixture.h"
#include "mail-core/schedule/recurrence.h"

namespace kiv::mail {
namespace {

constexpr int64_t kMar1_0900Z = 1740819600;  // 2025-03-01T09:00:00Z
// Passed in as the current time so that created_at can be compared exactly.
constexpr int64_t kNow = 1740000000;

// For texts that must give exactly one event. It returns a value, so it cannot use a fatal
// assertion; when nothing was read it hands back an empty event, and the caller's comparison fails
// instead of front() being called on an empty vector.
PendingEvent only(std::string_view text) {
  auto events = read_vevents(text);
  EXPECT_EQ(events.size(), 1u) << text;
  return events.empty() ? PendingEvent{} : events.front();
}

TEST(ReadVevents, LineRules) {
  // Folded SUMMARY: the continuation's first blank goes, nothing else.
  EXPECT_EQ(only("BEGIN:VEVENT\r\nSUMMARY:Quarterly\r\n  review\r\nDTSTART:20250301T090000Z\r\n"
                 "END:VEVENT\r\n")
                .summary,
            "Quarterly review");
  EXPECT_EQ(only("begin:vevent\nDTSTART:20250301\nend:vevent").start,
            IcsTime(ics_time::Date{2025, 3, 1}));
  // A blank after the component name is enough for the line not to open an event.
  EXPECT_TRUE(read_vevents("BEGIN:VEVENT \nDTSTART:20250301\nEND:VEVENT").empty());
  // An event without DTSTART is dropped, since the later steps need a start.
  EXPECT_TRUE(read_vevents("BEGIN:VEVENT\nSUMMARY:no start\nEND:VEVENT").empty());
  EXPECT_TRUE(read_vevents("BEGIN:VEVENT\nDTSTART:20250301\n").empty());  // never closed
  // A second BEGIN drops the unfinished first event.
  EXPECT_EQ(only("BEGIN:VEVENT\nUID:first\nDTSTART:20250301\nBEGIN:VEVENT\nUID:second\n"
                 "DTSTART:20250302\nEND:VEVENT")
                .uid,
            "second");
  // Quotes protect a colon in a parameter; the value's own quotes go.
  const auto quoted = only(
      "BEGIN:VEVENT\nDTSTART:20250301\nLOCATION;ALTREP=\"http://x:80/\":\"Room 5\"\nEND:VEVENT");
  EXPECT_EQ(quoted.location, "Room 5");
  EXPECT_EQ(only("BEGIN:VEVENT\nDTSTART:20250301\nSUMMARY:a\\, b\\; c\\nd\nEND:VEVENT").summary,
            "a, b; c\nd");
}

// The alarm's DESCRIPTION, SUMMARY and DTSTART have the same names as the event's own, so the
// reader must skip everything up to END:VALARM. The SUMMARY after it checks that reading the event
// then resumes.
TEST(ReadVevents, NestedComponentsCannotChangeTheEvent) {
  const auto e = only(
      "BEGIN:VEVENT\nUID:u1\nDTSTART:20250301T090000Z\nDESCRIPTION:agenda\n"
      "BEGIN:VALARM\nTRIGGER:-PT15M\nDESCRIPTION:alarm text\nSUMMARY:alarm\nDTSTART:20300101\n"
      "END:VALARM\nSUMMARY:Planning\nEND:VEVENT");
  EXPECT_EQ(e.description, "agenda");
  EXPECT_EQ(e.summary, "Planning");
  EXPECT_EQ(e.start, IcsTime(ics_time::Utc{kMar1_0900Z, 0}));
}

TEST(ReadVevents, PropertyTable) {
  const std::string long_text(501, 'd');
  // 503 bytes but 501 characters. The description is cut to 500 characters, so the three-byte
  // character goes as a whole and no partial sequence remains.
  const std::string cjk = std::string(500, 'x') + "\xe5\xa5\xbd";  // 501 scalar values
  EXPECT_EQ(
      only("BEGIN:VEVENT\nDTSTART:20250301\nDESCRIPTION:" + long_text + "\nEND:VEVENT").description,
      std::string(500, 'd'));
  EXPECT_EQ(only("BEGIN:VEVENT\nDTSTART:20250301\nDESCRIPTION:" + cjk + "\nEND:VEVENT").description,
            std::string(500, 'x'));
  // An unreadable DTSTART keeps the earlier one; an unreadable DTEND clears.
  const auto e = only(
      "BEGIN:VEVENT\nDTSTART:20250301\nDTSTART:garbage\nDTEND:20250302\nDTEND:bad\n"
      "RRULE:FREQ=DAILY\nRRULE:FREQ=YEARLY\nEND:VEVENT");
  EXPECT_EQ(e.start, IcsTime(ics_time::Date{2025, 3, 1}));
  EXPECT_EQ(e.end, std::nullopt);
  // YEARLY is not a supported frequency, so the second RRULE clears the rule read from the first,
  // as with DTEND.
  EXPECT_EQ(e.rule, std::nullopt);
}

// The stored text is normalised: names and values in upper case, an interval of 1 left out, and
// UNTIL written as a full UTC time even when the invitation gave a bare date.
TEST(RruleText, StoredForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"freq=weekly;interval=1;byday=mo,we", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"FREQ=DAILY;INTERVAL=2;COUNT=5", "FREQ=DAILY;INTERVAL=2;COUNT=5"},
      {"FREQ=MONTHLY;UNTIL=20250301T160000Z", "FREQ=MONTHLY;UNTIL=20250301T160000Z"},
      {"FREQ=MONTHLY;UNTIL=20250301", "FREQ=MONTHLY;UNTIL=20250301T000000Z"},
  };
  for (const auto& c : cases) {
    auto rule = ics_parse_rrule(c.in);
    ASSERT_TRUE(rule) << c.in;
    EXPECT_EQ(rrule_text(*rule), c.out);
  }
  // 2^50 seconds lies millions of years ahead, beyond a four-digit year, so the date cannot be
  // written and the text falls back to the epoch.
  RecurrenceRule far{Frequency::Daily, 1, std::nullopt, int64_t{1} << 50, {}};
  EXPECT_EQ(rrule_text(far), "FREQ=DAILY;UNTIL=19700101T000000Z");
}

// Covers what invite_event() fills in. Without DTEND an all-day event lasts 86400 seconds and a
// timed one 3600. Midnight on March 1 in Paris is 23:00 UTC the day before, ten hours ahead of
// kMar1_0900Z.
TEST(InviteEvent, TimesAndKeys) {
  struct Case {
    std::string_view what;
    std::string_view vevent;
    int64_t start;
    int64_t end;
    bool all_day;
    bool approximate;
    // The trimmed UID or, when that is blank, "gen-" with the summary and the zone label. An empty
    // summary is left out along with its dash, which gives "gen-floating".
    std::string_view key;
  };
  // Floating and all-day times read in Europe/Paris (UTC+1 in March).
  const Case cases[] = {
      {"all-day without DTEND", "DTSTART;VALUE=DATE:20250301", kMar1_0900Z - 10 * 3600,
       kMar1_0900Z - 10 * 3600 + 86400, true, false, "gen-floating"},
      {"UTC without DTEND", "SUMMARY:Lunch\nDTSTART:20250301T090000Z", kMar1_0900Z,
       kMar1_0900Z + 3600, false, false, "gen-Lunch-+00:00"},
      {"fixed offset zone", "UID:u8\nDTSTART;TZID=+0800:20250301T170000", kMar1_0900Z,
       kMar1_0900Z + 3600, false, false, "u8"},
      {"named zone, approximate",
       "UID:p\nDTSTART;TZID=Europe/Paris:20250301T100000\n"
       "DTEND;TZID=Europe/Paris:20250301T113000",
       kMar1_0900Z, kMar1_0900Z + 5400, false, true, "p"},
      {"blank UID is no UID", "UID:  \nSUMMARY: Sync \nDTSTART:20250301T090000Z", kMar1_0900Z,
       kMar1_0900Z + 3600, false, false, "gen-Sync-+00:00"},
  };
  for (const auto& c : cases) {
    auto pending = only("BEGIN:VEVENT\n" + std::string(c.vevent) + "\nEND:VEVENT");
    auto e = invite_event(pending, "m1", kNow, "Europe/Paris");
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->start_at, c.start) << c.what;
    EXPECT_EQ(e->end_at, c.end) << c.what;
    EXPECT_EQ(e->all_day, c.all_day) << c.what;
    EXPECT_EQ(e->approximate, c.approximate) << c.what;
    // The id combines the key with the start, so the same UID at another time is a different
    // event.
    EXPECT_EQ(e->id, calendar_event_id(c.key, c.start)) << c.what;
    EXPECT_EQ(e->source, "ics");
    EXPECT_EQ(e->source_message, "m1");
    EXPECT_TRUE(e->confirmed);
    EXPECT_EQ(e->remind_minutes, 15u);
    EXPECT_EQ(e->created_at, kNow);
  }
}

// Headers are tried in order, and an empty name passes the search on to the next one. Other
// headers, such as Subject, do not count. An unquoted value is trimmed at its ends but keeps inner
// blanks.
TEST(IcsPartFileName, FirstHeaderThatNamesOne) {
  struct Case {
    MimeHeaders headers;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{{"Content-Type", "application/octet-stream; name=\"invite.ics\""}}, "invite.ics"},
      {{{"Content-Disposition", "attachment; FILENAME= a b.ics ; size=3"}}, "a b.ics"},
      {{{"Content-Type", "text/plain; name=\"\""},
        {"Content-Disposition", "attachment; filename=x.ics"}},
       "x.ics"},
      {{{"Content-Type", "text/plain; name=first.txt"},
        {"Content-Disposition", "attachment; filename=second.ics"}},
       "first.txt"},
      {{{"Subject", "name=x.ics"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ics_part_file_name(c.headers), c.name);
}

// The id expected in several tests below is computed from this UID and start, so change them
// together.
constexpr std::string_view kVevent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:meet-1@x.test\r\n"
    "SUMMARY:Design review\r\nLOCATION:Room 5\r\nDTSTART:20250301T090000Z\r\n"
    "DTEND:20250301T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Wraps the part under test in a multipart message, after a plain text part. The headers are
// passed without a final line break, because the blank line that follows them is added here.
std::string message(std::string_view part_headers, std::string_view body) {
  return "From: a@x.test\r\nTo: b@x.test\r\nSubject: invite\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\nHello\r\n--b1\r\n" +
         std::string(part_headers) + "\r\n\r\n" + std::string(body) + "\r\n--b1--\r\n";
}

class ParseIcsInvite : public store::testing::StoreTest {
 protected:
  // For scans that should succeed: a failure is reported and counted as 0. A test that expects an
  // error has to call parse_ics_invite() itself.
  uint32_t scan(std::string_view raw, std::string_view id = "m1") {
    auto n = parse_ics_invite(store(), id, raw, kNow, "UTC");
    EXPECT_TRUE(n) << format_mail_error(n.error());
    return n ? *n : 0;
  }
  std::vector<store::CalendarEvent> events(std::string_view id = "m1") {
    auto list = store::store_list_message_events(store(), id);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<store::CalendarEvent>{};
  }
};

TEST_F(ParseIcsInvite, CalendarPartsAndNames) {
  // Sent with a base64 transfer encoding, so the event can be found only if the part's body is
  // decoded first.
  const std::string base64_ics =
      "QkVHSU46VkVWRU5UDQpVSUQ6YjY0DQpEVFNUQVJUOjIwMjUwMzAxDQpFTkQ6VkVWRU5UDQo=";
  struct Case {
    std::string_view what;
    std::string raw;
    uint32_t stored;
  };
  // The text/calendar type is enough whatever the file name says. For other types the name
  // decides, and its .ics ending is matched in lower case only. Input that is no message yields 0
  // events, not an error.
  const Case cases[] = {
      {"text/calendar", message("Content-Type: text/calendar; method=REQUEST", kVevent), 1},
      {"text/calendar named anything",
       message("Content-Type: TEXT/CALENDAR; name=x.txt\r\nContent-Disposition: attachment",
               kVevent),
       1},
      {"attached invite.ics",
       message("Content-Type: application/octet-stream; name=\"invite.ics\"\r\n"
               "Content-Disposition: attachment; filename=\"invite.ics\"\r\n"
               "Content-Transfer-Encoding: base64",
               base64_ics),
       1},
      {"attached Invite.ICS",
       message("Content-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"Invite.ICS\"",
               kVevent),
       0},
      {"plain text with VEVENT lines", message("Content-Type: text/plain", kVevent), 0},
      {"not a message", "\x01\x02", 0},
  };
  for (const auto& c : cases) {
    // Each case uses the same message id, so rows left from the previous one would be counted
    // again.
    exec("DELETE FROM ai_events");
    EXPECT_EQ(scan(c.raw), c.stored) << c.what;
    EXPECT_EQ(events().size(), c.stored) << c.what;
  }
}

// Here the message itself is the calendar part, with no multipart around it.
TEST_F(ParseIcsInvite, SingleCalendarMessage) {
  const std::string raw =
      "From: a@x.test\r\nSubject: s\r\nContent-Type: text/calendar\r\n\r\n" + std::string(kVevent);
  EXPECT_EQ(scan(raw), 1u);
  auto list = events();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Design review");
  EXPECT_EQ(list[0].location, "Room 5");
  EXPECT_EQ(list[0].id, calendar_event_id("meet-1@x.test", kMar1_0900Z));
}

TEST_F(ParseIcsInvite, RescanKeepsTheUsersChoices) {
  const std::string raw = message("Content-Type: text/calendar", kVevent);
  ASSERT_EQ(scan(raw), 1u);
  const std::string id = calendar_event_id("meet-1@x.test", kMar1_0900Z);
  // Stands for the user's edits between two scans. The table holds a single row, so no condition
  // is needed.
  exec("UPDATE ai_events SET confirmed=0, remind_minutes=40, muted=1, title='edited'");
  // A later clock makes a created_at that was overwritten stand out from one that was kept.
  auto again = parse_ics_invite(store(), "m1", raw, kNow + 999, "UTC");
  ASSERT_TRUE(again);
  // An updated event counts as stored, just like a new one.
  EXPECT_EQ(*again, 1u);
  auto e = store::store_get_calendar_event(store(), id);
  ASSERT_TRUE(e && *e);
  EXPECT_FALSE((*e)->confirmed);
  EXPECT_EQ((*e)->remind_minutes, 40u);
  EXPECT_TRUE((*e)->muted);
  EXPECT_EQ((*e)->created_at, kNow);
  // The invitation's own content is written again on each scan, so the edited title is lost while
  // confirmation, reminder and mute survive.
  EXPECT_EQ((*e)->title, "Design review");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ParseIcsInvite, AnInvitationCannotTakeOverAnotherEvent) {
  // The sender chose UID and start so that the id is that of the user's
  // own event.
  const std::string id = calendar_event_id("meet-1@x.test", kMar1_0900Z);
  // Has the id the invitation will produce, but a different source and no source message. The scan
  // must leave it untouched and report 0 events without an error.
  store::CalendarEvent mine;
  mine.id = id;
  mine.title = "mine";
  mine.start_at = kMar1_0900Z;
  mine.source = "user";
  mine.confirmed = true;
  ASSERT_TRUE(store::store_upsert_calendar_event(store(), mine));
  EXPECT_EQ(scan(message("Content-Type: text/calendar", kVevent)), 0u);
  auto e = store::store_get_calendar_event(store(), id);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->title, "mine");
  EXPECT_EQ((*e)->source, "user");
  EXPECT_EQ((*e)->source_message, "");
}

// Events are written one by one, not as a unit: when the third fails, the first two stay and the
// call returns the error.
TEST_F(ParseIcsInvite, AFailedWriteStopsAndKeepsEarlierEvents) {
  std::string body = "BEGIN:VCALENDAR\r\n";
  for (int i = 1; i <= 5; ++i) {
    body += "BEGIN:VEVENT\r\nUID:u" + std::to_string(i) + "\r\nDTSTART:2025030" +
            std::to_string(i) + "T090000Z\r\nEND:VEVENT\r\n";
  }
  body += "END:VCALENDAR\r\n";
  // Event i starts on March i, so the third is two days after kMar1_0900Z.
  const std::string third = calendar_event_id("u3", kMar1_0900Z + 2 * 86400);
  // The trigger refuses this one id, which gives a real write error while the other inserts would
  // still work.
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON ai_events WHEN NEW.id='" + third +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n =
      parse_ics_invite(store(), "m1", message("Content-Type: text/calendar", body), kNow, "UTC");
  EXPECT_FALSE(n);
  // Had the loop gone on after the failure, u4 and u5 would bring this to 4.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ParseIcsInvite, MovedStartIsASecondRow) {
  std::string moved(kVevent);
  // The stamp is 16 characters long, and its first occurrence is DTSTART, since DTEND is at 10:00.
  // The UID stays the same.
  moved.replace(moved.find("20250301T090000Z"), 16, "20250302T090000Z");
  EXPECT_EQ(scan(message("Content-Type: text/calendar", kVevent)), 1u);
  EXPECT_EQ(scan(message("Content-Type: text/calendar", moved)), 1u);
  // With the start in the id, the second scan inserts a new row, and the one for the old time is
  // not removed.
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace kiv::mail
