// Times the calendar's two heavy paths, each beside a baseline of the same
// run. The list: `ai_events_list` (the store lock is held for the whole
// command: query, expansion, filter) over 500 recurring events that began
// up to 400 days ago, beside 500 one-off events. The scan:
// `ai_schedule_scan_message` (lock held for the read, the MIME parse and
// the writes) on a 25 MiB message with one invitation, beside a 25 KiB one.
//   mail-ai-calendar-bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/ai/contacts/schedule.h"
#include "app/app_state.h"
#include "base/time.h"
#include "bench/support/run_figures.h"
#include "mail-core/store/calendar.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// In seconds, to match the Unix times the events are stored with.
constexpr int64_t kDay = 86400;

using kiv::bench::Figures;
using kiv::bench::time_runs;

// A message of about `bytes` bytes: a text part, a text/calendar part with
// one VEVENT and a base64 attachment making up the rest.
std::string invitation(std::size_t bytes) {
  // The attachment part is left open at the end of this text, so that the loop below can fill its
  // body. The UID is the same whatever the size.
  std::string raw =
      "From: Org <org@x.test>\r\nTo: me@x.test\r\nSubject: Review\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
      "Content-Type: text/plain\r\n\r\nSee the invitation.\r\n--b1\r\n"
      "Content-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
      "UID:bench@x.test\r\nSUMMARY:Review\r\nDTSTART:20300301T090000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b1\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // 76 characters is the longest base64 line MIME allows, and as a multiple of 4 each line decodes
  // on its own, to 57 bytes.
  const std::string line(76, 'A');
  while (raw.size() < bytes) raw += line + "\r\n";
  raw += "--b1--\r\n";
  return raw;
}

// Writes 500 events one by one and gives up at the first refusal; the events before it stay in the
// store.
bool put_events(const kiv::store::MailStore& store, const std::string& prefix, bool recurring,
                int64_t now) {
  // Each rule is used by 125 events. The one with COUNT=400 runs for 1,200 weeks, so no series has
  // ended by the time of the run.
  static const char* kRules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR",
                                 "FREQ=MONTHLY;INTERVAL=2", "FREQ=WEEKLY;INTERVAL=3;COUNT=400"};
  // Recurring event 0 starts 399 days back. Event 499 starts 1 day back plus 30,439 seconds, which
  // is still in the past. The one-offs follow an hour apart, from one minute ahead to about 20.8
  // days ahead.
  for (int i = 0; i < 500; ++i) {
    kiv::store::CalendarEvent e;
    e.id = prefix + std::to_string(i);
    e.title = "Event " + std::to_string(i);
    // Recurring ones begin up to 400 days back, one-offs inside the window.
    e.start_at = recurring ? now - (399 - i * 399 / 500) * kDay + i * 61 : now + 60 + i * 3600;
    e.end_at = e.start_at + 1800;
    if (recurring) e.rrule = kRules[i % 4];
    e.source = "user";
    if (!kiv::store::store_upsert_calendar_event(store, e)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  // Read once, so that both stores are filled around the same moment.
  const int64_t now = kiv::time::unix_seconds_now();
  auto dir = kiv::testing::TempDir::create("kiv-calendar-bench");
  if (!dir) return 1;
  auto open = [&](const std::string& sub) {
    std::filesystem::create_directories(dir->path() / sub);
    return kiv::store::open_and_migrate_store((dir->path() / sub).string());
  };
  // Two stores, so that each list run meets only one kind of event.
  auto recurring_store = open("recurring");
  auto oneoff_store = open("oneoff");
  if (!recurring_store || !oneoff_store) return 1;
  if (!put_events(*recurring_store, "r", true, now) || !put_events(*oneoff_store, "o", false, now))
    return 1;
  // The targets are 26,214,400 and 25,600 bytes.
  const std::string big = invitation(25u << 20), small = invitation(25u << 10);
  auto insert = [&](const kiv::store::MailStore& store, const char* id, const std::string& raw) {
    auto stmt = kiv::store::prepare(
        store,
        "INSERT INTO messages (id, account_id, folder_id, uid, raw) VALUES (?1, 'acc1', "
        "'f1', ?2, ?3)");
    if (!stmt) return false;
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    // The uid comes from the first letter of the id, 1 for "big" and 2 for "small", as both
    // messages lie in the same folder.
    stmt->bind_text(1, id).bind_int(2, id[0] == 'b' ? 1 : 2).bind_blob(3, bytes);
    return stmt->run().has_value();
  };
  // The account and folder go in before the messages that name them, and a failed step skips the
  // rest.
  const bool seeded = kiv::store::execute_batch(
                          *oneoff_store,
                          "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, "
                          "imap_tls, smtp_host, smtp_port, smtp_tls, auth_method) VALUES ('acc1', "
                          "'Me', 'me@x.test', 'h', 1, 'ssl', 'h', 1, 'ssl', 'password');"
                          "INSERT INTO folders (id, account_id, name, path) VALUES ('f1', 'acc1', "
                          "'INBOX', 'INBOX');")
                          .has_value() &&
                      insert(*oneoff_store, "big", big) && insert(*oneoff_store, "small", small);
  if (!seeded) {
    std::fprintf(stderr, "store seeding failed\n");
    return 1;
  }
  kiv::app::AppState recurring(std::move(*recurring_store));
  kiv::app::AppState oneoff(std::move(*oneoff_store));

  // The timing helper returns only figures, so the number of events listed comes out through this
  // variable. It holds the count of the latest run, or 0 if that failed.
  std::size_t listed = 0;
  auto list = [&](kiv::app::AppState& state) {
    return time_runs(iterations, [&] {
      auto e = kiv::app::commands::ai_events_list(state, std::nullopt, std::nullopt, 500);
      listed = e.ok() ? e.data().size() : 0;
      return e.ok();
    });
  };
  const auto rec = list(recurring);
  // Must be copied here, since the next list run overwrites it.
  const std::size_t rec_listed = listed;
  // Timed before the scans, which write to this same store and could change what is listed.
  const auto base = list(oneoff);
  auto scan = [&](const char* id) {
    return time_runs(iterations, [&] {
      auto e = kiv::app::commands::ai_schedule_scan_message(oneoff, id);
      // Every repeat has to report exactly one result, also when the message was scanned in an
      // earlier run. Otherwise a scan that found nothing would pass as a fast one.
      return e.ok() && e.data() == 1;
    });
  };
  const auto big_scan = scan("big");
  const auto small_scan = scan("small");

  std::printf(
      "ai_events_list, 500 recurring (%zu listed): p50 %.2f ms  p95 %.2f ms  (%.1fx the "
      "one-offs; lock held throughout)\n",
      rec_listed, rec.p50_ms, rec.p95_ms, rec.p50_ms / base.p50_ms);
  // By now the count is that of the one-off list, the last to run.
  std::printf("ai_events_list, 500 one-off (%zu listed):   p50 %.2f ms  p95 %.2f ms\n", listed,
              base.p50_ms, base.p95_ms);
  // Prints the real length of the message, which is slightly over the target.
  std::printf(
      "ai_schedule_scan_message, %zu bytes: p50 %.2f ms  p95 %.2f ms  (%.1fx the 25 KiB "
      "one; lock held throughout)\n",
      big.size(), big_scan.p50_ms, big_scan.p95_ms, big_scan.p50_ms / small_scan.p50_ms);
  std::printf("ai_schedule_scan_message, %zu bytes:    p50 %.2f ms  p95 %.2f ms\n", small.size(),
              small_scan.p50_ms, small_scan.p95_ms);
  return 0;
}
