// The contact and commitment commands on a real store file: the contact
// list (case merge, split recipients, own addresses left out, limits), the
// profile's weeks and dormancy, literal addresses, the start of a
// commitment's event and the actions on a commitment.
#include "app/ai/contacts/contacts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "app/tests/commands/store_state.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/time.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/settings/mailbox_execution.h"
#include "mail-core/store/ids.h"

namespace kiv::app {
namespace contacts_commands_test {

using json::Value;

// Fixture for the contact and commitment commands. Tests fill the store through msg() and put(),
// call a command on state_, and read events back with event(). Tests that need no store stand
// outside it as plain TESTs.
class ContactCommands : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    exec(
        "INSERT INTO folders (id, account_id, name, path, special_use) VALUES "
        "('a:INBOX','a','INBOX','INBOX','inbox'), ('a:Sent','a','Sent','Sent','sent')");
  }

  // Each message goes into the inbox of account "a", whoever sent it, so sent and received counts
  // here follow from the addresses and not from the folder. An empty date is stored as NULL.
  void msg(const std::string& id, const std::string& from, const std::string& to,
           const std::string& subject, const std::string& date, const std::string& name = "") {
    auto guard = state_->store.lock();
    auto st = store::prepare(**guard,
                             "INSERT INTO messages (id, account_id, folder_id, uid, from_addr, "
                             "from_name, to_addr, subject, date) VALUES (?1,'a','a:INBOX',?2,?3,?4,"
                             "?5,?6,NULLIF(?7,''))");
    // ASSERT in a void helper ends the helper and not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(st);
    st->bind_text(1, id)
        .bind_int(2, ++uid_)
        .bind_text(3, from)
        .bind_text(4, name)
        .bind_text(5, to)
        .bind_text(6, subject)
        .bind_text(7, date);
    ASSERT_TRUE(st->run());
  }

  void put(const store::Commitment& c) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(store::store_upsert_commitment(**guard, c));
  }

  std::optional<store::CalendarEvent> event(const std::string& id) {
    auto guard = state_->store.lock();
    auto e = store::store_get_calendar_event(**guard, id);
    EXPECT_TRUE(e);
    // A failed read fails the test, while an event that does not exist comes back as nullopt, so
    // callers can check for absence.
    return e ? *e : std::nullopt;
  }

  std::vector<std::string> addrs(const Envelope& e) {
    std::vector<std::string> out;
    for (const Value& c : e.data()) out.push_back(c.at("addr").get<std::string>());
    return out;
  }

  std::int64_t uid_ = 0;
};

TEST_F(ContactCommands, ContactListMergesCaseSplitsRecipientsAndLeavesOwnAddressesOut) {
  msg("m1", "Bob@X.test", "a@x.test", "Plan", "2024-01-02T10:00:00Z", "Bob");
  msg("m2", " bob@x.test ", "A@X.TEST", "plan ", "2024-01-03T10:00:00Z", "Bobby");
  msg("m3", "a@x.test", "A <ann@y.test>, carl@y.test", "Team", "2024-01-04T10:00:00Z");
  // The other account's address is the user's own too.
  msg("m4", "B@x.test", "bob@x.test", "Other", "2024-01-05T10:00:00Z");
  exec("UPDATE messages SET has_attachments=1 WHERE id='m1'");

  Envelope listed = commands::ai_contacts(*state_, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().debug();
  // bob leads with three messages in total. ann and carl have one each, and the tie is settled by
  // address.
  EXPECT_EQ(addrs(listed), (std::vector<std::string>{"bob@x.test", "ann@y.test", "carl@y.test"}));
  const std::int64_t last = *store::parse_datetime_secs("2024-01-05T10:00:00Z");
  // Received 2 is m1 and m2, sent 1 is m4, and the latest time is m4's. Threads are "plan" and
  // "other". Of the names "Bob" and "Bobby", the one that sorts higher is shown.
  EXPECT_EQ(listed.data()[0], Value({{"addr", "bob@x.test"},
                                     {"displayName", "Bobby"},
                                     {"receivedCount", 2},
                                     {"sentCount", 1},
                                     {"lastAt", last},
                                     {"threadCount", 2},
                                     {"attachmentCount", 1},
                                     {"accountId", ""}}));
  EXPECT_EQ(listed.data()[1].at("displayName"), "");
  EXPECT_EQ(listed.data()[1].at("sentCount"), 1);

  struct Case {
    std::optional<std::uint32_t> limit;
    bool ok;
    std::size_t size;
  };
  // Both ends of the range and the values just outside it. A limit of 1 cuts the three contacts to
  // one, and 2000 leaves them as they are.
  const Case cases[] = {{0, false, 0}, {2001, false, 0}, {1, true, 1}, {2000, true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.value_or(0));
    Envelope e = commands::ai_contacts(*state_, c.limit);
    ASSERT_EQ(e.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(e.error(), AppError("INVALID_ARGUMENT", "limit 需在 1–2000"));
    } else {
      EXPECT_EQ(e.data().size(), c.size);
    }
  }
}

TEST_F(ContactCommands, RecipientFieldsSplitIntoAddresses) {
  // A comma inside quotes does not split, so "Doe, J" stays one recipient. The name is dropped,
  // the address is put in lower case, and empty parts between commas disappear.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"A <a@x>, b@y", {"a@x", "b@y"}},
      {"\"Doe, J\" <J@X.test>", {"j@x.test"}},
      {"  ", {}},
      {"Team <t@x.test>,, <u@x.test>", {"t@x.test", "u@x.test"}},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(split_recipients(field), want);
  }
}

TEST_F(ContactCommands, ProfileFindsTheContactIgnoringCaseWithWeeksAndDormancy) {
  msg("m1", "bob@x.test", "a@x.test", "Plan", "2024-01-01T10:00:00Z", "Bob");
  msg("m2", "Bob@x.test", "a@x.test", "Next", "2024-01-17T10:00:00Z", "Bob");
  // The contact address is stored in two spellings and the finished commitment goes in first. Both
  // must be found, with the open one listed ahead.
  put({.id = "c-done", .contact_addr = "BOB@x.test", .what = "x", .status = "done"});
  put({.id = "c-open", .contact_addr = "bob@x.test", .what = "y", .status = "pending"});
  const std::int64_t last = *store::parse_datetime_secs("2024-01-17T10:00:00Z");

  // 3,888,000 seconds is 45 days of 86,400, the first moment at which the contact counts as
  // dormant. One second less, tested further down, gives 44 days and not dormant.
  Envelope p = commands::ai_contact_profile(*state_, " BOB@X.test ", last + 3'888'000);
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(p.data().at("stat").at("addr"), "bob@x.test");
  EXPECT_EQ(p.data().at("stat").at("receivedCount"), 2);
  EXPECT_EQ(p.data().at("daysSince"), 45);
  EXPECT_EQ(p.data().at("dormant"), true);
  const std::int64_t jan1 = *store::parse_datetime_secs("2024-01-01T00:00:00Z");
  // The mails of Monday 1 January and Wednesday 17 January fall in weeks 0 and 2. The quiet week
  // between them is listed with a count of 0, so a chart has no gap.
  EXPECT_EQ(p.data().at("weekly"),
            Value::array({Value({{"weekStart", jan1}, {"count", 1}}),
                          Value({{"weekStart", jan1 + 604800}, {"count", 0}}),
                          Value({{"weekStart", jan1 + 2 * 604800}, {"count", 1}})}));
  EXPECT_EQ(p.data().at("threads").size(), 2u);
  ASSERT_EQ(p.data().at("commitments").size(), 2u);
  EXPECT_EQ(p.data().at("commitments")[0].at("id"), "c-open");
  EXPECT_EQ(p.data().at("commitments")[0].at("status"), "pending");

  Envelope earlier = commands::ai_contact_profile(*state_, "bob@x.test", last + 3'887'999);
  EXPECT_EQ(earlier.data().at("daysSince"), 44);
  EXPECT_EQ(earlier.data().at("dormant"), false);
  // A clock behind the last mail gives 0 days and not a negative number, which would look like the
  // -1 used for a contact without mail.
  Envelope before = commands::ai_contact_profile(*state_, "bob@x.test", last - 10);
  EXPECT_EQ(before.data().at("daysSince"), 0);
  EXPECT_EQ(before.data().at("dormant"), false);
  // The smallest possible time minus a positive date would overflow a signed 64-bit integer, so
  // the command has to deal with this before it subtracts.
  Envelope far = commands::ai_contact_profile(*state_, "bob@x.test", INT64_MIN);
  EXPECT_EQ(far.data().at("daysSince"), 0);

  // An unknown address is a valid question. It gets an empty profile with the address as typed,
  // letter case included, and daysSince -1 because there is no mail to count from.
  Envelope nobody = commands::ai_contact_profile(*state_, "Nobody@x.test", 0);
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(nobody.data().at("stat").at("addr"), "Nobody@x.test");
  EXPECT_EQ(nobody.data().at("daysSince"), -1);
  EXPECT_EQ(nobody.data().at("dormant"), false);
  EXPECT_TRUE(nobody.data().at("weekly").empty());
  EXPECT_EQ(commands::ai_contact_profile(*state_, " \t", 0).error(),
            AppError("INVALID_ARGUMENT", "地址不能为空"));
}

TEST_F(ContactCommands, ProfileStoreFailureIsNoEmptyProfile) {
  msg("m1", "bob@x.test", "a@x.test", "Plan", "2024-01-01T10:00:00Z");
  // The messages can still be read, so one failing part must fail the whole profile. Otherwise a
  // broken table would look like a contact without commitments.
  exec("DROP TABLE ai_commitments");
  Envelope p = commands::ai_contact_profile(*state_, "bob@x.test", 0);
  EXPECT_EQ(p.error(), AppError("STORAGE", "操作失败：请稍后重试。"));
  // Poisoning gives a different error from a failed query: INTERNAL with a request to try again,
  // where the dropped table gave STORAGE.
  state_->store.poison();
  EXPECT_EQ(commands::ai_contact_profile(*state_, "bob@x.test", 0).error(),
            AppError("INTERNAL", "内部存储忙，请重试"));
}

TEST_F(ContactCommands, WildcardsInAnAddressMatchOnlyThemselves) {
  // Each address with a wildcard has a neighbour it would also match under SQL LIKE: "joe_x" would
  // take in "joeyx", and "100%" would take in "100a".
  msg("m1", "a@x.test", "joe_x@x.test", "One", "2024-01-01T10:00:00Z");
  msg("m2", "a@x.test", "joeyx@x.test", "Two", "2024-01-08T10:00:00Z");
  msg("m3", "a@x.test", "100%@x.test", "Three", "2024-01-15T10:00:00Z");
  msg("m4", "a@x.test", "100a@x.test", "Four", "2024-01-22T10:00:00Z");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"joe_x@x.test", {"one"}}, {"100%@x.test", {"three"}}, {"%", {"three"}}, {"_", {"one"}}};
  // The bare "%" and "_" must be found as characters inside an address, which gives one message
  // each. Read as wildcards they would match all four.
  for (const auto& [addr, keys] : cases) {
    SCOPED_TRACE(addr);
    Envelope p = commands::ai_contact_profile(*state_, addr, 0);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const Value& t : p.data().at("threads")) got.push_back(t.at("key").get<std::string>());
    EXPECT_EQ(got, keys);
    // The messages lie in four different weeks, so a wrong match would also lengthen the weekly
    // series, even if the thread list were right.
    EXPECT_EQ(p.data().at("weekly").size(), keys.size());
  }
}

// The contact aggregation as first written (ordered map and sets, each
// recipient field split on every message), the reference for the hashed one.
std::vector<store::ContactStat> reference_aggregate(
    const std::vector<store::ContactMessageRow>& rows, const std::set<std::string>& own,
    std::uint32_t limit) {
  // The subjects are collected in a set so that a thread counts once per contact, however many
  // messages it has.
  struct Totals {
    store::ContactStat stat;
    std::set<std::string> subjects;
  };
  // The ordered map hands out contacts by ascending address. The stable sort below relies on that
  // to settle ties.
  std::map<std::string, Totals> by_addr;
  const auto touch = [&](const std::string& addr, const store::ContactMessageRow& row) -> Totals& {
    Totals& t = by_addr[addr];
    t.stat.addr = addr;
    // Dates are compared as text, which works because they share one format with the year first.
    // An empty date sorts lowest and never replaces a real one.
    t.stat.last_at = std::max(t.stat.last_at, row.date);
    t.subjects.insert(row.subject_key);
    return t;
  };
  for (const auto& row : rows) {
    const std::string sender = text::ascii_lower(text::trim(row.from_addr));
    if (!sender.empty() && !own.contains(sender)) {
      Totals& t = touch(sender, row);
      ++t.stat.received;
      // The name that sorts highest by bytes wins, which makes the result independent of message
      // order. Between "Bob" and "Zed" it is "Zed"; lower-case "bob" beats both.
      t.stat.display_name = std::max(t.stat.display_name, row.from_name);
      if (row.has_attachments) ++t.stat.attachments;
    }
    std::vector<std::string> recipients = split_recipients(row.to_addr);
    // Sorting puts equal addresses side by side so that unique can remove them. An address named
    // twice in one message then counts as one message sent, not two.
    std::sort(recipients.begin(), recipients.end());
    recipients.erase(std::unique(recipients.begin(), recipients.end()), recipients.end());
    for (const std::string& r : recipients) {
      if (own.contains(r)) continue;
      ++touch(r, row).stat.sent;
    }
  }
  std::vector<store::ContactStat> out;
  for (auto& [addr, t] : by_addr) {
    t.stat.threads = static_cast<std::uint32_t>(t.subjects.size());
    out.push_back(std::move(t.stat));
  }
  // The busiest contacts come first. The sort must be stable, because equal totals have to stay in
  // address order for the result to be definite.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The counts are widened to 64 bits before they are added, so two large counts cannot wrap
    // round and sink in the order.
    return std::uint64_t{a.received} + a.sent > std::uint64_t{b.received} + b.sent;
  });
  // The cut comes after the sort, so it drops the contacts with the least mail.
  if (out.size() > limit) out.resize(limit);
  return out;
}

TEST(ContactAggregation, EqualsTheReferenceOnMixedMail) {
  // Senders and recipient fields in several spellings, repeated fields,
  // own addresses, names, attachments, subjects and dates that repeat.
  std::mt19937 rng(109);
  // The list mixes padding, other letter case, a quoted comma, an empty entry, an unclosed angle
  // bracket and the user's own address in two spellings. The generator has a fixed seed, so a
  // failure repeats with the same mail.
  const std::vector<std::string> people = {"bob@x.test",      " Bob@X.test ",
                                           "ann@x.test",      "Ann <ann@x.test>",
                                           "me@example.test", "",
                                           "carl@y.test",     "\"Doe, J\" <j@y.test>",
                                           "broken <x@",      "Me@Example.TEST"};
  const std::vector<std::string> names = {"", "Bob", "bob", "Zed", "Ann A."};
  const std::vector<std::string> subjects = {"plan", "re: plan", "", "budget", "ünïcode"};
  std::vector<store::ContactMessageRow> rows;
  for (int i = 0; i < 3000; ++i) {
    store::ContactMessageRow r;
    r.from_addr = people[rng() % people.size()];
    r.from_name = names[rng() % names.size()];
    // Zero to three recipients are joined by ", ". Zero leaves the field empty, and a repeated or
    // empty pick gives the duplicates and blank parts that the splitting must handle.
    for (int n = int(rng() % 4); n > 0; --n) {
      if (!r.to_addr.empty()) r.to_addr += ", ";
      r.to_addr += people[rng() % people.size()];
    }
    // About four messages in five have no date, so the latest time has to be kept past empty ones.
    // Days run from 10 to 29, so they have two digits and sort correctly as text.
    if (rng() % 5 == 0) r.date = "2026-01-" + std::to_string(10 + rng() % 20) + "T10:00:00Z";
    r.subject_key = subjects[rng() % subjects.size()];
    r.has_attachments = rng() % 3 == 0;
    rows.push_back(std::move(r));
  }
  const std::set<std::string> own = {"me@example.test"};
  // The small limits cut inside the list, where a different order among ties would change who is
  // kept. 2000 is more than there are contacts and compares the full result.
  for (std::uint32_t limit : {1u, 3u, 5u, 2000u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(aggregate_contacts(rows, own, limit), reference_aggregate(rows, own, limit));
  }
  // Two empty results would be equal as well, so this makes sure that the comparison covered real
  // contacts.
  EXPECT_GE(aggregate_contacts(rows, own, 2000).size(), 5u);
}

TEST(WeeklyActivity, SeriesEndsAtTheLatestWeekAndKeepsSixteen) {
  const std::int64_t jan1 = *store::parse_datetime_secs("2024-01-01T00:00:00Z");  // a Monday
  EXPECT_TRUE(weekly_activity({}).empty());
  // Text that is not a date, and a date the calendar does not have, are skipped. With nothing
  // left, the series is empty.
  EXPECT_TRUE(weekly_activity({"garbage", "2024-02-30"}).empty());
  // A Sunday belongs to the week that began six days before.
  EXPECT_EQ(weekly_activity({"2024-01-07", "2024-01-01"}), (std::vector<WeeklyCount>{{jan1, 2}}));
  EXPECT_EQ(weekly_activity({"2024-01-01", "2024-01-17"}),
            (std::vector<WeeklyCount>{{jan1, 1}, {jan1 + 604800, 0}, {jan1 + 2 * 604800, 1}}));
  std::vector<std::string> thirty;
  for (int w = 0; w < 30; ++w) {
    // The first ten characters of the timestamp are the date, so this gives thirty Mondays in a
    // row.
    thirty.push_back(time::format_rfc3339_utc(jan1 + w * 604800).substr(0, 10));
  }
  auto series = weekly_activity(thirty);
  ASSERT_EQ(series.size(), 16u);
  EXPECT_EQ(series.back().week_start, jan1 + 29 * 604800);
  // Weeks 0 to 29 went in and the last sixteen stay, so the first one kept is week 14.
  EXPECT_EQ(series.front().week_start, jan1 + 14 * 604800);
  for (const auto& w : series) EXPECT_EQ(w.count, 1u);
  // Before 1970 the week still starts on a Monday.
  EXPECT_EQ(weekly_activity({"1969-12-31"}).front().week_start, -3 * 86400);
}

TEST(CommitmentStart, HintsAreLocalWithTheNextNineOClockForTheRest) {
  // This is 14:00 in Berlin, past nine, so a hint that cannot be read falls to nine the next
  // morning: 19 October at 07:00 UTC.
  const std::int64_t now = *store::parse_datetime_secs("2024-10-18T12:00:00Z");
  const auto utc = [](const char* t) { return *store::parse_datetime_secs(t); };
  struct Case {
    const char* hint;
    std::int64_t want;
  };
  // In October Berlin is two hours ahead of UTC, so 14:30 becomes 12:30 and a bare date, taken as
  // nine o'clock, becomes 07:00. In December it is one hour ahead, giving 08:00. Seconds, a day
  // that does not exist, hour 24 or free text make the whole hint unreadable, even when part of it
  // looks like a date.
  const Case cases[] = {
      {"2024-10-20 14:30", utc("2024-10-20T12:30:00Z")},
      {"  2024-10-20 ", utc("2024-10-20T07:00:00Z")},
      {"2024/10/20", utc("2024-10-20T07:00:00Z")},
      {"2024-12-20", utc("2024-12-20T08:00:00Z")},
      // A time in the spring gap takes the offset before it.
      {"2024-03-31 02:30", utc("2024-03-31T01:30:00Z")},
      {"", utc("2024-10-19T07:00:00Z")},
      {"周五", utc("2024-10-19T07:00:00Z")},
      {"10-20 前", utc("2024-10-19T07:00:00Z")},
      {"2024-10-20 14:30:00", utc("2024-10-19T07:00:00Z")},
      {"2024-02-30", utc("2024-10-19T07:00:00Z")},
      {"2024-10-20 24:00", utc("2024-10-19T07:00:00Z")},
  };
  const mail::LocalZone berlin = mail::LocalZone::named("Europe/Berlin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(commitment_start_at(c.hint, now, berlin), c.want);
  }
  // Before nine local it is today's nine.
  EXPECT_EQ(commitment_start_at("", utc("2024-10-18T06:59:59Z"), berlin),
            utc("2024-10-18T07:00:00Z"));
  // 07:00 UTC is three in the morning in New York, so nine is still to come that day. With four
  // hours' offset it falls at 13:00 UTC.
  EXPECT_EQ(commitment_start_at("", utc("2024-10-18T07:00:00Z"),
                                mail::LocalZone::named("America/New_York")),
            utc("2024-10-18T13:00:00Z"));
}

// A pending commitment without an event. The parameter who decides the title of the event that
// scheduling makes.
store::Commitment open_commitment(std::string who = "me") {
  return {.id = "cm-1",
          .contact_addr = "bob@x.test",
          .message_id = "m1",
          .who = std::move(who),
          .what = "send the report",
          .due_hint = "2024-10-20 14:30",
          .confidence = 90,
          .status = "pending",
          .derived_event_id = "",
          .created_at = 1000};
}

TEST_F(ContactCommands, ScheduleWritesOneEventAndKeepsTheUsersSettings) {
  put(open_commitment());
  using A = CommitmentAction;
  // The number picks the action: in this test 0 leads to scheduled, 1 to done and 2 to dismissed.
  Envelope first = commands::ai_commitment_action(*state_, "cm-1", A{0});
  ASSERT_TRUE(first.ok()) << first.error().debug();
  // The event id is derived from the commitment id, so scheduling again addresses the same event
  // and does not add a second one.
  const std::string event_id = "ev-" + digest::fnv1a64_hex("cm-1");
  // Against the stored record two fields have changed: derivedEventId now names the event, and
  // status is "scheduled".
  EXPECT_EQ(first.data().dump(), Value({{"id", "cm-1"},
                                        {"contactAddr", "bob@x.test"},
                                        {"messageId", "m1"},
                                        {"who", "me"},
                                        {"what", "send the report"},
                                        {"dueHint", "2024-10-20 14:30"},
                                        {"confidence", 90},
                                        {"createdAt", 1000},
                                        {"derivedEventId", event_id},
                                        {"status", "scheduled"}})
                                     .dump());
  auto e = event(event_id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "我承诺：send the report");
  // The command is given no time zone, so the test pins the length of one hour and not the start
  // itself.
  EXPECT_EQ(e->end_at, e->start_at + 3600);
  EXPECT_EQ(e->source, "llm");
  EXPECT_FALSE(e->confirmed);
  EXPECT_TRUE(e->approximate);
  {
    // These stand for changes the user makes in the calendar. The block ends the guard, so the
    // lock is free before the next command runs.
    auto guard = state_->store.lock();
    ASSERT_TRUE(store::store_set_event_confirmed(**guard, event_id, true));
    ASSERT_TRUE(store::store_set_event_remind(**guard, event_id, 45));
  }
  // Scheduling a commitment that is already scheduled succeeds. It must not reset confirmed or the
  // 45 minutes to what a new event has.
  ASSERT_TRUE(commands::ai_commitment_action(*state_, "cm-1", A{0}).ok());
  e = event(event_id);
  EXPECT_TRUE(e->confirmed);
  EXPECT_EQ(e->remind_minutes, 45u);

  // Done keeps the event and its link.
  Envelope done = commands::ai_commitment_action(*state_, "cm-1", A{1});
  EXPECT_EQ(done.data().at("derivedEventId"), event_id);
  EXPECT_EQ(done.data().at("status"), "done");
  EXPECT_TRUE(event(event_id));
  // A finished commitment can still be dismissed: the status is replaced without asking what it
  // was.
  Envelope dismissed = commands::ai_commitment_action(*state_, "cm-1", A{2});
  EXPECT_EQ(dismissed.data().at("status"), "dismissed");

  auto other = open_commitment("them");
  other.id = "cm-2";
  put(other);
  ASSERT_TRUE(commands::ai_commitment_action(*state_, "cm-2", A{0}).ok());
  // The user's own promise and one to follow up from someone else get different title prefixes,
  // chosen by who.
  EXPECT_EQ(event("ev-" + digest::fnv1a64_hex("cm-2"))->title, "待跟进：send the report");

  EXPECT_EQ(commands::ai_commitment_action(*state_, "nope", A{1}).error(),
            AppError("NOT_FOUND", "承诺不存在"));
}

TEST_F(ContactCommands, FailedCommitmentReadsAndWritesAreStorageErrors) {
  put(open_commitment());
  using A = CommitmentAction;
  // The event cannot be written: the commitment stays as it was.
  exec("CREATE TRIGGER no_event BEFORE INSERT ON ai_events BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_EQ(commands::ai_commitment_action(*state_, "cm-1", A{0}).error(),
            AppError("STORAGE", "操作失败：请稍后重试。"));
  // With the first trigger gone the event insert works and the update of the commitment fails.
  // This is the case where an event could be left behind with no commitment pointing to it.
  exec(
      "DROP TRIGGER no_event; CREATE TRIGGER no_status BEFORE UPDATE ON ai_commitments "
      "BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_EQ(commands::ai_commitment_action(*state_, "cm-1", A{0}).error().code, "STORAGE");
  // Event and link land together or not at all.
  EXPECT_FALSE(event("ev-" + digest::fnv1a64_hex("cm-1")));
  // Marking as done writes no event, so here the status update alone meets the trigger and must
  // report its failure.
  EXPECT_EQ(commands::ai_commitment_action(*state_, "cm-1", A{1}).error().code, "STORAGE");
  exec("DROP TABLE ai_commitments");
  // With the table gone the commitment cannot even be read. That is a storage error and not
  // NOT_FOUND, which would claim that the commitment does not exist.
  EXPECT_EQ(commands::ai_commitment_action(*state_, "cm-1", A{1}).error(),
            AppError("STORAGE", "操作失败：请稍后重试。"));
  state_->store.poison();
  EXPECT_EQ(commands::ai_commitment_action(*state_, "cm-1", A{1}).error(),
            AppError("INTERNAL", "内部存储忙，请重试"));
}

// Mailbox "a" is the one AI may read.
class OneMailbox final : public ai::AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    return std::vector<std::string>{"a"};
  }
};

// An extraction that answers what the test sets, whatever it was given.
class AnsweringExtraction final : public ai::AiHooks {
 public:
  // Member initialisers run before the constructor body, so runtime already exists here although
  // it is declared further down.
  AnsweringExtraction() {
    (void)runtime->store->installation.set(
        ai::AiHostInstallation{"production", "inst-1", nullptr, std::make_shared<OneMailbox>()});
  }
  std::expected<std::shared_ptr<ai::MailboxExecution>, ai::AiError> open_mailbox_execution(
      std::string_view account_id) override {
    // Opening the mailbox goes through the real function on this runtime, so the command passes
    // the normal account check. The extraction alone is scripted.
    return ai::open_mailbox_execution(runtime, account_id);
  }
  // The arguments are ignored, so a test can return commitments naming messages or contacts that
  // were not handed in, which is what the command has to catch.
  std::expected<std::vector<store::Commitment>, ai::AiError> extract_message_commitments(
      std::string, std::vector<ai::CommitmentMessage>, ai::Scope) override {
    return answer;
  }
  std::shared_ptr<ai::ExecutionRuntime> runtime =
      std::make_shared<ai::ExecutionRuntime>(nullptr, std::make_shared<ai::AiPrivateStore>());
  std::vector<store::Commitment> answer;
};

// A commitment is stored only for a message the command read and for the
// contact it asked about: an answer naming any other source stores
// nothing, not even the commitments beside it.
TEST_F(ContactCommands, ACommitmentFromAnotherSourceStoresNothing) {
  // The concrete pointer is kept beside the one in state_, so that the answer can be changed
  // between calls.
  auto hooks = std::make_shared<AnsweringExtraction>();
  state_->ai_hooks = hooks;
  state_->blocking = std::make_shared<RuntimeBlockingExecutor>(runtime_);
  // t1 is ann's message with the subject asked for. The other message is in the same mailbox but
  // has another sender and subject, so it exists without being part of what the command reads. The
  // raw mail is cast to a blob to be stored as bytes.
  exec(
      "INSERT INTO messages (id, account_id, folder_id, uid, from_addr, to_addr, subject, date, "
      "raw) VALUES ('t1','a','a:INBOX',1,'ann@x.test','a@x.test','Plan','2026-11-01',"
      "CAST('From: ann@x.test\r\nTo: a@x.test\r\nSubject: Plan\r\n\r\nI will send it.\r\n' "
      "AS BLOB)),"
      "('other','a','a:INBOX',2,'eve@x.test','a@x.test','Else','2026-11-02',"
      "CAST('From: eve@x.test\r\nSubject: Else\r\n\r\nNo.\r\n' AS BLOB))");
  auto commitment = [](std::string message, std::string contact) {
    store::Commitment c;
    c.message_id = std::move(message);
    c.contact_addr = std::move(contact);
    c.who = "them";
    c.what = "send the plan";
    c.confidence = 90;
    return c;
  };
  auto stored = [&] {
    auto guard = state_->store.lock();
    auto st = store::prepare(**guard, "SELECT COUNT(*) FROM ai_commitments");
    auto n = store::first_row(*st, [](store::Statement& r) { return r.integer(0); });
    // A failed count gives -1, which matches neither the expected 0 nor the expected 1, so a read
    // error cannot pass as an empty table.
    return n && *n ? **n : -1;
  };
  const AppError mismatch("AI_SCOPE_DENIED", std::string(kCommitmentSourceMismatch));
  struct Case {
    const char* name;
    std::vector<store::Commitment> answer;
  } cases[] = {
      {"a message the command did not read",
       {commitment("t1", "ann@x.test"), commitment("other", "ann@x.test")}},
      {"another contact", {commitment("t1", "eve@x.test")}},
      {"no message", {commitment("", "ann@x.test")}},
  };
  // In the first case a valid commitment for t1 stands beside one for the other message. A count
  // of 0 then shows that the whole answer was dropped, not just the bad entry.
  for (const Case& c : cases) {
    hooks->answer = c.answer;
    const Envelope e = run(commands::ai_extract_commitments(*state_, "ann@x.test", "Plan", "a"));
    ASSERT_FALSE(e.ok()) << c.name << ": " << e.data().dump();
    EXPECT_EQ(e.error(), mismatch) << c.name << ": " << e.error().debug();
    EXPECT_EQ(stored(), 0) << c.name;
  }
  // The contact in other letter case is the same contact.
  hooks->answer = {commitment("t1", "Ann@X.test")};
  const Envelope kept = run(commands::ai_extract_commitments(*state_, "ann@x.test", "Plan", "a"));
  ASSERT_TRUE(kept.ok()) << kept.error().debug();
  // Exactly one row also confirms that the refused answers before it left nothing behind.
  EXPECT_EQ(stored(), 1);
}

}  // namespace contacts_commands_test
}  // namespace kiv::app
