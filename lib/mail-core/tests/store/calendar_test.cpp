// Commitments and calendar events on a real store file.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "mail-core/store/calendar.h"

namespace kiv::store {
namespace {

using testing::StoreTest;

constexpr std::int64_t kDay = 86400;
// A fixed time keeps the results independent of the clock. It falls at 20:26:40 UTC, not on a day
// boundary, which is why the reminder test first rounds it down to midnight.
constexpr std::int64_t kNow = 1'780'000'000;

// The `put` helpers can use ASSERT because they return void, but a failure there leaves only the
// helper and the test runs on. `get` and `ids` return values, so they have to use EXPECT and
// supply a fallback.
class CalendarStoreTest : public StoreTest {
 protected:
  Commitment commitment(std::string id, std::string status, std::int64_t created_at) {
    return {.id = std::move(id),
            .contact_addr = "bob@x.test",
            .message_id = "m1",
            .who = "them",
            .what = "send the report",
            .due_hint = "Friday",
            .confidence = 80,
            .status = std::move(status),
            .derived_event_id = "",
            .created_at = created_at};
  }
  void put(const Commitment& c) {
    auto ok = store_upsert_commitment(store(), c);
    ASSERT_TRUE(ok) << format_mail_error(ok.error());
  }

  // Lasts one hour and was created a day before `kNow`, so a later write that carries `kNow` as
  // its creation time can be told apart.
  CalendarEvent event(std::string id, std::int64_t start_at) {
    return {.id = std::move(id),
            .title = "Review",
            .start_at = start_at,
            .end_at = start_at + 3600,
            .location = "Room 4",
            .source = "ics",
            .source_message = "m1",
            .created_at = kNow - kDay};
  }
  void put(const CalendarEvent& e) {
    auto ok = store_upsert_calendar_event(store(), e);
    ASSERT_TRUE(ok) << format_mail_error(ok.error());
  }
  // The outer result says whether the query worked, the inner optional whether the row exists. If
  // either is missing the test is marked failed and a blank event is returned, so that the
  // caller's field checks don't dereference nothing.
  CalendarEvent get(std::string_view id) {
    auto e = store_get_calendar_event(store(), id);
    EXPECT_TRUE(e && *e) << id;
    return e && *e ? **e : CalendarEvent{};
  }
  // A failed listing records the failure and yields no ids. The error text is only evaluated when
  // the expectation fails, so a good result is never asked for its error.
  std::vector<std::string> ids(const Result<std::vector<CalendarEvent>>& events) {
    EXPECT_TRUE(events) << format_mail_error(events.error());
    std::vector<std::string> out;
    if (events) {
      for (const auto& e : *events) out.push_back(e.id);
    }
    return out;
  }
};

// The rows go in out of order. Pending ones come first even when older: last week's pending entry
// precedes the one dismissed today. Within each group the newest leads, and the other contact's
// entry is left out.
TEST_F(CalendarStoreTest, CommitmentsListPendingFirstThenNewest) {
  put(commitment("done-yesterday", "done", kNow - kDay));
  put(commitment("pending-last-week", "pending", kNow - 7 * kDay));
  put(commitment("pending-today", "pending", kNow));
  put(commitment("dismissed-today", "dismissed", kNow));
  auto other = commitment("other-contact", "pending", kNow);
  other.contact_addr = "carol@x.test";
  put(other);

  auto listed = store_list_contact_commitments(store(), "bob@x.test");
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& c : *listed) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"pending-today", "pending-last-week",
                                             "dismissed-today", "done-yesterday"}));
  EXPECT_EQ((*listed)[1], commitment("pending-last-week", "pending", kNow - 7 * kDay));
  auto none = store_list_contact_commitments(store(), "nobody@x.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A second upsert with the same id takes over the text, due hint, status and linked event. The
// contact, message, `who`, confidence and creation time stay as first written, so confidence
// remains 80 although 20 was sent.
TEST_F(CalendarStoreTest, CommitmentUpsertKeepsItsOrigin) {
  put(commitment("c1", "pending", kNow - kDay));
  Commitment later{.id = "c1",
                   .contact_addr = "someone-else@x.test",
                   .message_id = "m9",
                   .who = "me",
                   .what = "send the final report",
                   .due_hint = "Monday",
                   .confidence = 20,
                   .status = "scheduled",
                   .derived_event_id = "e1",
                   .created_at = kNow};
  put(later);
  auto got = store_get_commitment(store(), "c1");
  ASSERT_TRUE(got && *got);
  Commitment expected = commitment("c1", "scheduled", kNow - kDay);
  expected.what = "send the final report";
  expected.due_hint = "Monday";
  expected.derived_event_id = "e1";
  EXPECT_EQ(**got, expected);

  // A missing id is a success holding an empty optional, so callers must check both levels.
  auto missing = store_get_commitment(store(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(CalendarStoreTest, CommitmentStatusChange) {
  put(commitment("c1", "pending", kNow));
  // Status and linked event are set in one call, and the returned flag tells whether a row with
  // that id was found.
  auto changed = store_set_commitment_status(store(), "c1", "scheduled", "e7");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  auto got = store_get_commitment(store(), "c1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, "scheduled");
  EXPECT_EQ((*got)->derived_event_id, "e7");

  auto unknown = store_set_commitment_status(store(), "nope", "done", "");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The unknown id must not have created a row: this is an update, not an upsert.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_commitments"), 1);
}

TEST_F(CalendarStoreTest, CommitmentRowsAreClampedOrRefused) {
  // Raw SQL gets values past the upsert that the struct's users wouldn't expect: 150 is read as
  // 100 and -5 as 0. `who` and `status` are left out on purpose and come back as "them" and
  // "pending".
  exec(
      "INSERT INTO ai_commitments (id, contact_addr, confidence, created_at) VALUES "
      "('hi', 'a@x.test', 150, -3), ('lo', 'a@x.test', -5, 0)");
  auto listed = store_list_contact_commitments(store(), "a@x.test");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "lo");  // equal status; created_at 0 is newer than -3
  EXPECT_EQ((*listed)[0].confidence, 0);
  EXPECT_EQ((*listed)[1].confidence, 100);
  EXPECT_EQ((*listed)[1].created_at, -3);  // a commitment keeps its time as stored
  EXPECT_EQ((*listed)[1].who, "them");
  EXPECT_EQ((*listed)[1].status, "pending");

  // A value of the wrong type fails the whole listing.
  exec("INSERT INTO ai_commitments (id, contact_addr, created_at) VALUES ('bad', 'a@x.test', 'x')");
  // The two good rows are lost to the caller as well, since the listing returns an error instead
  // of skipping the bad one.
  auto failed = store_list_contact_commitments(store(), "a@x.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, mail::MailErrorKind::Storage);
}

// The first event moves the flags, texts and numbers away from what `event` gives, so a column
// forgotten in the write or the read shows up as a difference.
TEST_F(CalendarStoreTest, EventRoundTripsWithAndWithoutEnd) {
  CalendarEvent full = event("e1", kNow);
  full.all_day = true;
  full.description = "Quarterly review";
  full.rrule = "FREQ=WEEKLY;COUNT=3";
  full.confidence = 73;
  full.confirmed = true;
  full.remind_minutes = 45;
  full.muted = true;
  full.approximate = true;
  put(full);
  EXPECT_EQ(get("e1"), full);

  CalendarEvent open = event("e2", kNow);
  open.end_at.reset();
  put(open);
  EXPECT_FALSE(get("e2").end_at.has_value());
  // A missing end is stored as NULL, not as 0, which would read back as a real time in 1970.
  EXPECT_EQ(query_int("SELECT end_at IS NULL FROM ai_events WHERE id='e2'"), 1);

  auto missing = store_get_calendar_event(store(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(CalendarStoreTest, RewritingAnInvitationKeepsTheUsersDecisions) {
  put(event("e1", kNow));
  ASSERT_TRUE(store_set_event_confirmed(store(), "e1", true));
  ASSERT_TRUE(store_set_event_muted(store(), "e1", true));
  ASSERT_TRUE(store_set_event_remind(store(), "e1", 60));

  // The rewrite carries the opposite of each stored decision: unconfirmed, unmuted and 15 minutes
  // instead of 60. Were any of them taken over, the checks below would see it.
  CalendarEvent later = event("e1", kNow + 2 * 3600);
  later.title = "Review (moved)";
  later.location = "Room 5";
  later.end_at.reset();
  later.confidence = 90;
  later.approximate = true;
  later.confirmed = false;
  later.muted = false;
  later.remind_minutes = 15;
  later.created_at = kNow;
  put(later);

  CalendarEvent got = get("e1");
  EXPECT_EQ(got.start_at, kNow + 2 * 3600);
  // An absent end is written too: it clears the stored one instead of leaving the old end beside
  // the new start.
  EXPECT_FALSE(got.end_at.has_value());
  EXPECT_EQ(got.title, "Review (moved)");
  EXPECT_EQ(got.location, "Room 5");
  EXPECT_EQ(got.confidence, 90);
  EXPECT_TRUE(got.approximate);
  EXPECT_TRUE(got.confirmed);
  EXPECT_TRUE(got.muted);
  EXPECT_EQ(got.remind_minutes, 60u);
  EXPECT_EQ(got.created_at, kNow - kDay);
}

// The reminder lead is clamped to an unsigned 32-bit range, so -1 becomes 0 and 5000000000 becomes
// 4294967295 rather than wrapping. Unlike a commitment, an event with a negative creation time is
// read as 0.
TEST_F(CalendarStoreTest, EventRowsAreClamped) {
  exec(
      "INSERT INTO ai_events (id, start_at, confidence, remind_minutes, created_at) VALUES "
      "('hi', 10, 150, -1, -9), ('lo', 20, -5, 5000000000, 7)");
  CalendarEvent hi = get("hi");
  EXPECT_EQ(hi.confidence, 100);
  EXPECT_EQ(hi.remind_minutes, 0u);
  EXPECT_EQ(hi.created_at, 0);
  EXPECT_EQ(hi.source, "ics");
  EXPECT_EQ(hi.title, "");
  CalendarEvent lo = get("lo");
  EXPECT_EQ(lo.confidence, 0);
  EXPECT_EQ(lo.remind_minutes, 4294967295u);
  EXPECT_EQ(lo.created_at, 7);

  // A value of the wrong type fails the whole listing.
  exec("INSERT INTO ai_events (id, start_at, end_at) VALUES ('bad', 30, 'later')");
  // The bad row starts at 30, inside the range 0 to 100, so the listing has to read it.
  auto failed = store_list_events_between(store(), 0, 100, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, mail::MailErrorKind::Storage);
}

// The events start 1, 2, 3 and 5 days after `kNow` and are stored out of order, so the expected
// lists also prove sorting by start.
TEST_F(CalendarStoreTest, EventListings) {
  put(event("late", kNow + 3 * kDay));
  put(event("early", kNow + kDay));
  put(event("edge", kNow + 5 * kDay));
  auto elsewhere = event("elsewhere", kNow + 2 * kDay);
  elsewhere.source_message = "m2";
  put(elsewhere);

  EXPECT_EQ(ids(store_list_message_events(store(), "m1")),
            (std::vector<std::string>{"early", "late", "edge"}));
  EXPECT_EQ(ids(store_list_events_between(store(), kNow + kDay, kNow + 5 * kDay, 50)),
            (std::vector<std::string>{"early", "elsewhere", "late", "edge"}));
  // Both ends of the range are inclusive. Moving each inward by one second drops `early` and
  // `edge`, which the query above still found exactly on the limits.
  EXPECT_EQ(ids(store_list_events_between(store(), kNow + kDay + 1, kNow + 5 * kDay - 1, 50)),
            (std::vector<std::string>{"elsewhere", "late"}));
  // The limit applies after sorting: the two earliest events remain, not the two stored first.
  EXPECT_EQ(ids(store_list_events_between(store(), kNow, kNow + 9 * kDay, 2)),
            (std::vector<std::string>{"early", "elsewhere"}));

  auto gone = store_delete_event(store(), "late");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  gone = store_delete_event(store(), "never-there");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(ids(store_list_message_events(store(), "m1")),
            (std::vector<std::string>{"early", "edge"}));
}

TEST_F(CalendarStoreTest, DueReminders) {
  // 10:00 today (UTC) and the ticker's window of two minutes before it.
  const std::int64_t ten = kNow - kNow % kDay + 10 * 3600;
  // An event is due when it is confirmed, not muted, and its start minus the lead lies after
  // `lower` and no later than `upper`. A start at 10:15 with a lead of 15 gives 10:00 and is due;
  // a lead of 10 gives 10:05, which is too late. Leaving out the lower end means that windows laid
  // end to end list a reminder only once.
  const std::int64_t upper = ten + 60;  // 10:01
  const std::int64_t lower = ten - 60;  // 09:59
  struct Case {
    const char* id;
    std::int64_t start_at;
    std::uint32_t remind_minutes;
    bool confirmed;
    bool muted;
    bool due;
  };
  // The two edge cases start at 10:31 and 10:29 with a lead of 30, so their reminders fall exactly
  // on 10:01 and 09:59. Only the first belongs to the window.
  const Case cases[] = {
      {"at-10:15-lead-15", ten + 15 * 60, 15, true, false, true},
      {"at-10:15-lead-10", ten + 15 * 60, 10, true, false, false},
      {"unconfirmed", ten + 15 * 60, 15, false, false, false},
      {"muted", ten + 15 * 60, 15, true, true, false},
      {"reminder-at-upper", upper + 30 * 60, 30, true, false, true},
      {"reminder-at-lower", lower + 30 * 60, 30, true, false, false},
      {"starts-now-no-lead", ten, 0, true, false, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    CalendarEvent e = event(c.id, c.start_at);
    e.remind_minutes = c.remind_minutes;
    e.confirmed = c.confirmed;
    e.muted = c.muted;
    put(e);
  }
  // Earliest start first.
  expected = {"starts-now-no-lead", "at-10:15-lead-15", "reminder-at-upper"};
  // The upper limit is passed before the lower one. Both are plain integers, so the compiler won't
  // notice if they are swapped.
  EXPECT_EQ(ids(store_list_due_reminders(store(), upper, lower, 50)), expected);
  EXPECT_EQ(ids(store_list_due_reminders(store(), upper, lower, 1)),
            (std::vector<std::string>{"starts-now-no-lead"}));
  // Ties the hand-written list to the `due` column, so a case added to one but not the other fails
  // here.
  for (const auto& c : cases) {
    bool listed = std::find(expected.begin(), expected.end(), c.id) != expected.end();
    EXPECT_EQ(listed, c.due) << c.id;
  }
}

// These setters report success even when no row matches. Comparing the whole of `e1` shows that
// none of the updates reached another row, and the count shows that none inserted one.
TEST_F(CalendarStoreTest, EventFieldUpdatesOnUnknownIdsChangeNothing) {
  put(event("e1", kNow));
  ASSERT_TRUE(store_set_event_confirmed(store(), "nope", true));
  ASSERT_TRUE(store_set_event_muted(store(), "nope", true));
  ASSERT_TRUE(store_set_event_remind(store(), "nope", 99));
  EXPECT_EQ(get("e1"), event("e1", kNow));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM ai_events"), 1);
}

}  // namespace
}  // namespace kiv::store
