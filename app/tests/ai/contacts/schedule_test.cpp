// The calendar commands on a real store file: the window list with its
// look-back and moved occurrences, the hint of one message, hand-made
// events and edits, the four reminder switches and the scan's answers.
#include "app/ai/contacts/schedule.h"

#include <gtest/gtest.h>

#include "app/tests/commands/store_state.h"
#include "mail-core/schedule/recurrence.h"

namespace kiv::app {
namespace schedule_commands_test {

using json::Value;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'780'000'000;  // a 10:13:20 UTC

// The store can refuse in two ways: kBusy when its lock can't be had, kStorage when the lock is
// held but a statement fails. Tests compare the whole error, so a command that mixes up the two is
// caught.
const AppError kBusy("INTERNAL", "内部存储忙，请重试");
const AppError kStorage("STORAGE", "操作失败：请稍后重试。");

class ScheduleCommands : public testing::StoreStateTest {
 protected:
  // Writes the row straight to the store, past the commands under test, so a test can start from
  // rows that a user's save doesn't produce, such as source "ics". The lock is held until this
  // method returns and is free again for the command called next. A failed ASSERT leaves only this
  // helper, not the calling test.
  void put(std::string id, int64_t start, std::string rrule = "", std::string message = "m1") {
    store::CalendarEvent e;
    e.id = std::move(id);
    e.title = "t";
    e.start_at = start;
    e.end_at = start + 1800;
    e.rrule = std::move(rrule);
    e.source = "ics";
    e.source_message = std::move(message);
    e.description = "desc";
    e.confirmed = true;
    auto guard = state_->store.lock();
    ASSERT_TRUE(store::store_upsert_calendar_event(**guard, e));
  }
  // Pins the clock to kNow and the zone to UTC, so windows and recurring days don't depend on the
  // machine. An absent from or until leaves that bound to the command's default.
  Envelope list(std::optional<int64_t> from, std::optional<int64_t> until,
                std::optional<uint32_t> limit = std::nullopt) {
    return list_events(*state_, kNow, from, until, limit, mail::LocalZone::named("UTC"));
  }
  static std::vector<std::string> ids(const Envelope& e) {
    // EXPECT, because ASSERT can't be used in a function that returns a value. A failed reply
    // yields an empty list, but the failure is already recorded, so a test that expects no ids
    // can't pass on an error.
    EXPECT_TRUE(e.ok()) << e.error().message;
    std::vector<std::string> out;
    if (e.ok()) {
      for (const Value& v : e.data()) out.push_back(v.at("id"));
    }
    return out;
  }
  // Reads the stored row back, to check a write independently of what the command answered. Both
  // the lookup and the row inside it are tested before the double dereference; a miss is recorded
  // as a failure and gives a default event.
  store::CalendarEvent row(std::string_view id) {
    auto guard = state_->store.lock();
    auto e = store::store_get_calendar_event(**guard, id);
    EXPECT_TRUE(e && *e) << id;
    return e && *e ? **e : store::CalendarEvent{};
  }
};

TEST_F(ScheduleCommands, EventJsonKeysInOrder) {
  store::CalendarEvent e;
  e.id = "ev-1";
  e.title = "<b>x</b>";
  e.start_at = 5;
  Value v = calendar_event_json(e);
  std::vector<std::string> keys;
  // Walks the object in its own order, so the comparison below fails on a moved key as well as on
  // a missing or added one.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startAt", "endAt", "allDay", "location",
                                            "description", "rrule", "source", "sourceMessage",
                                            "confidence", "confirmed", "remindMinutes", "muted",
                                            "approximate", "createdAt"}));
  // An event without an end still carries the key, with null as its value.
  EXPECT_TRUE(v.at("endAt").is_null());
  EXPECT_EQ(v.at("title"), "<b>x</b>");  // text, escaped by whoever renders it
}

TEST_F(ScheduleCommands, ListWindowAndLimits) {
  put("soon", kNow + kDay);
  put("late", kNow + 31 * kDay);
  put("before", kNow - 3600);
  // The default window starts after kNow - 3600 and ends before kNow + 31 days, so only the row
  // one day ahead is left.
  EXPECT_EQ(ids(list(std::nullopt, std::nullopt)), (std::vector<std::string>{"soon"}));
  // Rows come back by start time; they were stored as soon, late, before.
  EXPECT_EQ(ids(list(kNow - 7200, kNow + 40 * kDay)),
            (std::vector<std::string>{"before", "soon", "late"}));
  // A window whose start lies after its end is an empty list, not an error.
  EXPECT_EQ(ids(list(kNow + 10 * kDay, kNow)), std::vector<std::string>{});
  for (uint32_t bad : {0u, 501u}) {
    EXPECT_EQ(list(std::nullopt, std::nullopt, bad).error(),
              AppError("INVALID_ARGUMENT", "limit 需在 1–500"));
  }
  EXPECT_TRUE(list(std::nullopt, std::nullopt, 500).ok());
  // The limit cuts from the late end: of three matching rows the two earliest stay.
  EXPECT_EQ(ids(list(kNow - 7200, kNow + 40 * kDay, 2)),
            (std::vector<std::string>{"before", "soon"}));
}

TEST_F(ScheduleCommands, RecurringEventsMoveTheirStartAndEnd) {
  // kNow % kDay is 73600, so nine is kNow - 41200: today's occurrence has passed and the next one
  // is tomorrow's.
  const int64_t nine = kNow - (kNow % kDay) + 9 * 3600;  // 09:00 today, before now
  put("daily-100", nine - 100 * kDay, "FREQ=DAILY");
  put("daily-401", nine - 401 * kDay, "FREQ=DAILY");
  // Three daily occurrences from ten days ago end eight days ago, so nothing is left to show. The
  // yearly row below drops out for another reason: its next occurrence is about 363 days off,
  // beyond the default window. The 401-day-old row has a matching occurrence but starts too far
  // back to be looked at.
  put("used-up", nine - 10 * kDay, "FREQ=DAILY;COUNT=3");
  put("yearly", nine - 2 * kDay, "FREQ=YEARLY");
  Envelope e = list(std::nullopt, std::nullopt);
  EXPECT_EQ(ids(e), (std::vector<std::string>{"daily-100"}));
  ASSERT_EQ(e.data().size(), 1u);
  EXPECT_EQ(e.data()[0].at("startAt"), nine + kDay);       // tomorrow's 09:00
  // The stored end moves by the same 101 days as the start, which keeps the length of 1800
  // seconds.
  EXPECT_EQ(e.data()[0].at("endAt"), nine + kDay + 1800);  // moved alike
  // Rows of the look-back take the query's limit.
  put("old-one-off", nine - 200 * kDay);
  // The one-off from 200 days ago starts before daily-100 and takes the single slot, then falls
  // outside the window itself. The daily row is never reached, so the list is empty although it
  // has an occurrence tomorrow.
  EXPECT_EQ(ids(list(std::nullopt, std::nullopt, 1)), std::vector<std::string>{});
}

TEST_F(ScheduleCommands, StoreFailuresAreNotAnEmptyCalendar) {
  // Without the table each statement on it fails while the lock still works. Reads must not turn
  // this into an empty list, nor the mute into the false that stands for an unknown id.
  exec("DROP TABLE ai_events");
  EXPECT_EQ(list(std::nullopt, std::nullopt).error(), kStorage);
  EXPECT_EQ(commands::ai_schedule_hint(*state_, "m1").error(), kStorage);
  EXPECT_EQ(commands::ai_event_save(*state_, std::nullopt, "x", kNow, std::nullopt, "", {}).error(),
            kStorage);
  EXPECT_EQ(commands::ai_event_mute(*state_, "e", true).error(), kStorage);
}

TEST_F(ScheduleCommands, HintOfOneMessage) {
  put("b", kNow + 2 * kDay, "", "m1");
  put("a", kNow + kDay, "FREQ=DAILY", "m1");
  put("other", kNow, "", "m2");
  // The message id is trimmed before the lookup, and the answer is sorted by start, not by
  // insertion: a starts a day before b.
  EXPECT_EQ(ids(commands::ai_schedule_hint(*state_, "  m1\t")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(commands::ai_schedule_hint(*state_, "m9")), std::vector<std::string>{});
  EXPECT_EQ(commands::ai_schedule_hint(*state_, " ").error(),
            AppError("INVALID_ARGUMENT", "message_id 不能为空"));
}

TEST_F(ScheduleCommands, SaveNewEventsNeverReplaceAnother) {
  Envelope first = commands::ai_event_save(*state_, std::nullopt, "  Dentist ", kNow, kNow + 3600,
                                           "Room 5", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The id is derived from "user-" plus the start time. A second event at the same start would get
  // the same id and overwrite the first, so its key takes a suffix: user-1780000000, then
  // user-1780000000-1.
  const std::string key = "user-" + std::to_string(kNow);
  EXPECT_EQ(first.data().at("id"), mail::calendar_event_id(key, kNow));
  EXPECT_EQ(first.data().at("title"), "Dentist");
  EXPECT_EQ(first.data().at("source"), "user");
  EXPECT_EQ(first.data().at("confidence"), 100);
  EXPECT_EQ(first.data().at("confirmed"), true);
  EXPECT_EQ(first.data().at("muted"), false);
  // No lead time was passed, so a new event gets 15 minutes.
  EXPECT_EQ(first.data().at("remindMinutes"), 15);
  Envelope second =
      commands::ai_event_save(*state_, std::nullopt, "Call", kNow, std::nullopt, "", 5);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.data().at("id"), mail::calendar_event_id(key + "-1", kNow));
  // Read from the store, since an overwritten first event would not show in either reply.
  EXPECT_EQ(row(first.data().at("id").get<std::string>()).title, "Dentist");
  EXPECT_EQ(row(second.data().at("id").get<std::string>()).remind_minutes, 5u);

  EXPECT_EQ(commands::ai_event_save(*state_, std::nullopt, " ", kNow, {}, "", {}).error(),
            AppError("INVALID_ARGUMENT", "标题不能为空"));
  EXPECT_EQ(commands::ai_event_save(*state_, std::nullopt, "x", 0, {}, "", {}).error(),
            AppError("INVALID_ARGUMENT", "开始时间不合法"));
}

TEST_F(ScheduleCommands, EditKeepsInvitationTextAndAnswersTheRow) {
  put("inv", kNow, "FREQ=DAILY", "m7");
  // Sets the flags away from what put wrote, so the checks can tell a kept value from a reset one:
  // the edit clears all_day and approximate but leaves confirmed, muted and created_at alone. No
  // WHERE is needed with a single row.
  exec("UPDATE ai_events SET confirmed=0, muted=1, all_day=1, approximate=1, created_at=7");
  Envelope edited =
      commands::ai_event_save(*state_, std::string("inv"), "New", kNow + 60, {}, "", 45);
  ASSERT_TRUE(edited.ok());
  const auto r = row("inv");
  EXPECT_EQ(r.description, "desc");
  EXPECT_EQ(r.rrule, "FREQ=DAILY");
  EXPECT_EQ(r.source_message, "m7");
  EXPECT_EQ(r.source, "user");
  EXPECT_FALSE(r.all_day);
  EXPECT_FALSE(r.approximate);
  EXPECT_EQ(r.remind_minutes, 45u);
  // Compares the whole reply with the row read back, so an answer built from the arguments alone
  // would fail on the kept fields.
  EXPECT_EQ(edited.data(), calendar_event_json(r));  // confirmed, muted, createdAt as stored
  EXPECT_EQ(edited.data().at("confirmed"), false);
  EXPECT_EQ(edited.data().at("createdAt"), 7);
  // Without a lead time the stored one stays.
  ASSERT_TRUE(commands::ai_event_save(*state_, std::string("inv"), "N", kNow, {}, "", {}).ok());
  EXPECT_EQ(row("inv").remind_minutes, 45u);
}

TEST_F(ScheduleCommands, SingleRowCommands) {
  put("e1", kNow);
  struct Case {
    std::string what;
    Envelope answer;
    Value data;
  };
  // The commands run here, in the order listed, while the array is being filled; the loop below
  // only compares their answers. An id that matches no row is a successful reply of false, not an
  // error, and " e1 " matches none because ids are not trimmed for the lookup.
  Case cases[] = {
      {"remind capped", commands::ai_event_set_remind(*state_, "e1", 20000), true},
      {"mute", commands::ai_event_mute(*state_, "e1", true), true},
      {"unconfirm", commands::ai_event_confirm(*state_, "e1", false), true},
      {"unknown id", commands::ai_event_mute(*state_, "nope", true), false},
      {"blanks kept in the id", commands::ai_event_delete(*state_, " e1 "), false},
      {"unknown confirm", commands::ai_event_confirm(*state_, "x", true), false},
      {"unknown remind", commands::ai_event_set_remind(*state_, "x", 1), false},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.answer.ok()) << c.what;
    EXPECT_EQ(c.answer.data(), c.data) << c.what;
  }
  auto r = row("e1");
  // 20000 minutes is cut to 10080, which is 7 * 24 * 60, one week.
  EXPECT_EQ(r.remind_minutes, 10080u);
  EXPECT_TRUE(r.muted);
  EXPECT_FALSE(r.confirmed);
  // Zero is a valid lead time and is stored as given, not replaced by the default of 15.
  ASSERT_TRUE(commands::ai_event_set_remind(*state_, "e1", 0).ok());
  EXPECT_EQ(row("e1").remind_minutes, 0u);
  EXPECT_EQ(commands::ai_event_delete(*state_, "e1").data(), true);
  const AppError blank("INVALID_ARGUMENT", "id 不能为空");
  // Blank ids are refused before any lookup, unlike unknown ones, which answer false.
  EXPECT_EQ(commands::ai_event_delete(*state_, " ").error(), blank);
  EXPECT_EQ(commands::ai_event_mute(*state_, "", true).error(), blank);
  EXPECT_EQ(commands::ai_event_confirm(*state_, "\t", true).error(), blank);
  EXPECT_EQ(commands::ai_event_set_remind(*state_, "  ", 3).error(), blank);
}

TEST_F(ScheduleCommands, ScanAnswers) {
  // Three cases: m1 holds a calendar part with one event, m2 has a row but no raw text, m3 is
  // plain mail. char(13,10) gives the CRLF line ends and the doubled pair the blank line that ends
  // the headers.
  exec(
      "INSERT INTO folders (id, account_id, name, path) VALUES ('a:INBOX','a','INBOX','INBOX');"
      "INSERT INTO messages (id, account_id, folder_id, uid, raw) VALUES "
      "('m1','a','a:INBOX',1, CAST('From: a@x.test' || char(13,10) || "
      "'Content-Type: text/calendar' || char(13,10,13,10) || 'BEGIN:VEVENT' || char(13,10) || "
      "'UID:u' || char(13,10) || 'DTSTART:20300301T090000Z' || char(13,10) || 'END:VEVENT' "
      "AS BLOB)),"
      "('m2','a','a:INBOX',2, NULL),"
      "('m3','a','a:INBOX',3, CAST('From: a@x.test' || char(13,10,13,10) || 'hi' AS BLOB))");
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, " m1 ").data(), 1);
  // A second scan counts the event again but must not store it twice; the hint below still finds
  // one row.
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "m1").data(), 1);
  EXPECT_EQ(ids(commands::ai_schedule_hint(*state_, "m1")).size(), 1u);
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "m3").data(), 0);
  const AppError missing("NOT_FOUND", "邮件原文未下载");
  // A message without raw text and one that doesn't exist give the same error, while m3, scanned
  // without a find, is a success with 0.
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "m2").error(), missing);
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "m9").error(), missing);
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "  ").error(),
            AppError("INVALID_ARGUMENT", "message_id 不能为空"));
}

TEST_F(ScheduleCommands, PoisonedStoreLock) {
  // From here on the lock can't be taken. The arguments below are all valid, down to a start time
  // of 1, so that each command gets past its checks and reaches the lock.
  state_->store.poison();
  EXPECT_EQ(list(std::nullopt, std::nullopt).error(), kBusy);
  EXPECT_EQ(commands::ai_schedule_hint(*state_, "m").error(), kBusy);
  EXPECT_EQ(commands::ai_event_save(*state_, {}, "x", 1, {}, "", {}).error(), kBusy);
  EXPECT_EQ(commands::ai_event_delete(*state_, "e").error(), kBusy);
  EXPECT_EQ(commands::ai_event_set_remind(*state_, "e", 1).error(), kBusy);
  EXPECT_EQ(commands::ai_event_mute(*state_, "e", true).error(), kBusy);
  EXPECT_EQ(commands::ai_event_confirm(*state_, "e", true).error(), kBusy);
  EXPECT_EQ(commands::ai_schedule_scan_message(*state_, "m").error(), kBusy);
  // The argument checks come first.
  EXPECT_EQ(list(std::nullopt, std::nullopt, 0).error().code, "INVALID_ARGUMENT");
}

}  // namespace schedule_commands_test
}  // namespace kiv::app
