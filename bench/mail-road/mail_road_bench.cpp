// The window on a large store: kiv-mail under WebDriver on a store of N
// unread inbox messages whose account's server is a closed loopback port.
// Reports, as the median of R runs: the time from the process's own start
// to the "kiv:inbox-painted" mark; RSS and PSS summed over kiv-mail and
// every process below it (web, network, core) once the inbox shows, and
// with the unread filter over all N messages before and after scrolling
// 10,000 rows; the frame times of that scroll. Each figure also for a
// 100-message store (the baseline, same run) and for the large store with
// WebKit's GL compositing forced on (the program turns it off without a
// usable GPU). The configurations take turns run by run, so a change of the
// machine's load falls on all of them alike. Per process, where the memory
// of the last run goes (PSS by kind and the largest mappings). The floor
// under all of it, same run: a bare WebKit view on an empty page
// (mail-road-bare-view), its start to the page's load and its memory, with
// and without GL compositing.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session --
//     build/release/bench/mail-road/mail-road-bench [runs] [messages] [--binary=PATH]
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "tests/e2e/support/webdriver.h"
#include "tests/e2e/support/window_session.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/wire_client.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using namespace std::chrono_literals;

constexpr int kScrollRows = 10000;

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
  long pss_anon_kb = 0;
  long pss_file_kb = 0;
  long pss_shmem_kb = 0;
};

struct MemorySum {
  long rss_kb = 0;
  long pss_kb = 0;
  std::vector<ProcessMemory> processes;
};

struct RunFigures {
  double start_to_paint_ms = -1;
  double start_to_page_ms = -1;         // the part before the page's own clock starts
  double start_to_web_process_ms = -1;  // of that, until the web process exists
  MemorySum inbox;
  MemorySum unread_before;
  MemorySum unread_after;
  double frame_p50_ms = -1;
  double frame_p95_ms = -1;
  int frames_over_50ms = -1;
  int frames = 0;
};

long field_kb(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) at = text.rfind(key + ":", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return 0;
  at = text.find(':', at) + 1;
  while (at < text.size() && text[at] == ' ') ++at;
  long value = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

pid_t parent_of(pid_t pid) {
  std::string stat = kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Every process below `root` (not `root` itself).
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    parents[pid] = parent_of(pid);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : -1) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// kiv-mail and every process below it.
MemorySum memory_of(pid_t program) {
  MemorySum sum;
  std::vector<pid_t> tree = descendants(program);
  tree.insert(tree.begin(), program);
  for (pid_t pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string rollup = kiv::e2e::read_file(dir + "/smaps_rollup");
    if (rollup.empty()) continue;
    ProcessMemory p;
    p.pid = pid;
    p.name = kiv::e2e::read_file(dir + "/comm");
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    p.rss_kb = field_kb(rollup, "Rss");
    p.pss_kb = field_kb(rollup, "Pss");
    p.pss_anon_kb = field_kb(rollup, "Pss_Anon");
    p.pss_file_kb = field_kb(rollup, "Pss_File");
    p.pss_shmem_kb = field_kb(rollup, "Pss_Shmem");
    sum.rss_kb += p.rss_kb;
    sum.pss_kb += p.pss_kb;
    sum.processes.push_back(p);
  }
  return sum;
}

// The process's start as Unix time in milliseconds (the kernel counts in
// clock ticks since boot, 10 ms here).
double start_time_ms(pid_t pid) {
  std::string stat = kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) ticks = std::stoll(field);
  }
  std::string boot = kiv::e2e::read_file("/proc/stat");
  size_t at = boot.find("\nbtime ");
  const long long btime = at == std::string::npos ? 0 : std::stoll(boot.substr(at + 7));
  return static_cast<double>(btime) * 1000.0 +
         static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The largest mappings of a process by PSS, grouped by what backs them.
std::vector<std::pair<std::string, long>> largest_mappings(pid_t pid, size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header, path);
      path.erase(0, path.find_first_not_of(' '));
      current = path.empty() ? "[anonymous]" : path;
    } else if (line.starts_with("Pss:")) {
      by_name[current] += field_kb(line, "Pss");
    }
  }
  std::vector<std::pair<std::string, long>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (sorted.size() > count) sorted.resize(count);
  return sorted;
}

bool seed_store(const fs::path& data_root, int messages, uint16_t closed_port) {
  const fs::path data = data_root / "com.zembrik.mail";
  fs::create_directories(data);
  auto store = kiv::store::open_and_migrate_store(data.string());
  if (!store) return false;
  const std::string port = std::to_string(closed_port);
  if (!kiv::store::execute_batch(
          *store,
          "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
          "smtp_host, smtp_port, smtp_tls, auth_method) VALUES ('a','Bench','bench@example.test',"
          "'127.0.0.1'," +
              port + ",'ssl','127.0.0.1'," + port +
              ",'ssl','password');"
              "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity, "
              "unread_count, total_count) VALUES ('a:INBOX','a','INBOX','INBOX','inbox',1," +
              std::to_string(messages) + "," + std::to_string(messages) + ");BEGIN")) {
    return false;
  }
  auto insert = kiv::store::prepare(
      *store,
      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, date, "
      "seen) VALUES (?1,'a','a:INBOX',?2,?3,?4,?5,?6,0)");
  if (!insert) return false;
  for (int uid = 1; uid <= messages; ++uid) {
    // One message a minute back from the newest, so the list groups by day.
    const long long minutes = messages - uid;
    const std::time_t when = 1797000000 - minutes * 60;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&when));
    const std::string n = std::to_string(uid);
    insert->reset()
        .bind_text(1, "a:a:INBOX:" + n)
        .bind_int(2, uid)
        .bind_text(3, "Bench message " + n + " — 邮件主题 " + n)
        .bind_text(4, "Sender " + std::to_string(uid % 97))
        .bind_text(5, "sender" + std::to_string(uid % 97) + "@example.test")
        .bind_text(6, date);
    if (!insert->run()) return false;
  }
  return static_cast<bool>(kiv::store::execute_batch(*store, "COMMIT"));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? T{} : values[values.size() / 2];
}

// Scrolls the message list by ROWS rows, a few rows a frame, and answers
// the frame intervals in milliseconds.
const char* const kScrollScript = R"JS(
  const rows = ROWS;
  const list = document.querySelector("[role=listbox]");
  const row = list && list.querySelector("[data-row-height]");
  if (!list || !row) { done({error: "no list"}); return; }
  const height = Number(row.getAttribute("data-row-height"));
  const target = list.scrollTop + rows * height;
  const perFrame = 25 * height;
  const frames = [];
  let last = performance.now();
  const step = (now) => {
    frames.push(now - last);
    last = now;
    if (list.scrollTop >= target - 1 || list.scrollTop + list.clientHeight >= list.scrollHeight - 1) {
      done({frames, scrolled: Math.round(list.scrollTop / height)});
      return;
    }
    list.scrollTop = Math.min(target, list.scrollTop + perFrame);
    requestAnimationFrame(step);
  };
  requestAnimationFrame((now) => { last = now; requestAnimationFrame(step); });)JS";

std::optional<RunFigures> one_run(const std::string& binary, int messages, bool force_compositing,
                                  bool scroll, bool print_mappings) {
  auto dir = kiv::testing::TempDir::create("kiv-mail-road-bench");
  if (!dir) return std::nullopt;
  kiv::e2e::WindowSession session(dir->path());
  auto closed = kiv::testing::free_port();
  if (!closed || !seed_store(session.data_dir(), messages, *closed)) {
    std::fprintf(stderr, "could not build the store\n");
    return std::nullopt;
  }
  std::vector<std::string> extra;
  if (force_compositing) extra.push_back("WEBKIT_FORCE_COMPOSITING_MODE=1");
  kiv::e2e::Driver driver;
  const fs::path log = dir->path() / "driver.log";
  if (!driver.start(session.env(true, extra), log, binary)) {
    std::fprintf(stderr, "the window did not start: %s\n%s\n", driver.error().c_str(),
                 kiv::e2e::read_file(log).c_str());
    return std::nullopt;
  }
  RunFigures figures;
  const std::string mark_script =
      "const m = performance.getEntriesByName('kiv:inbox-painted')[0]; "
      "return m ? [performance.timeOrigin, m.startTime] : null;";
  Value painted;
  kiv::e2e::eventually([&] { return (painted = driver.execute(mark_script)).is_array(); }, 60s);
  // The program is the one the driver launched; the driver is not counted.
  pid_t program = -1;
  for (pid_t pid : descendants(driver.driver_pid())) {
    std::string comm = kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm == "kiv-mail\n") program = pid;
  }
  if (!painted.is_array() || program < 0) {
    std::fprintf(stderr, "no inbox-painted mark\n%s\n", kiv::e2e::read_file(log).c_str());
    return std::nullopt;
  }
  const double started = start_time_ms(program);
  figures.start_to_page_ms = painted[0].get<double>() - started;
  for (pid_t pid : descendants(program)) {
    if (kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/comm")
            .starts_with("WebKitWebProces")) {
      figures.start_to_web_process_ms = start_time_ms(pid) - started;
    }
  }
  figures.start_to_paint_ms = figures.start_to_page_ms + painted[1].get<double>();
  std::this_thread::sleep_for(2s);
  figures.inbox = memory_of(program);

  if (scroll) {
    Value pressed = driver.execute(
        "const b = document.querySelector('[role=toolbar] button[aria-pressed]'); "
        "if (!b) return false; b.click(); return true;");
    // Every unread page is in the list once its height holds the rows.
    const std::string loaded =
        "const b = document.querySelector('[role=toolbar] button[aria-pressed]'); "
        "const list = document.querySelector('[role=listbox]'); "
        "const row = list && list.querySelector('[data-row-height]'); "
        "return !!b && b.getAttribute('aria-pressed') === 'true' && !!row && "
        "Math.round(list.scrollHeight / Number(row.getAttribute('data-row-height'))) >= " +
        std::to_string(std::min(messages, kScrollRows + 100)) + ";";
    if (pressed != true ||
        !kiv::e2e::eventually([&] { return driver.execute(loaded) == true; }, 120s)) {
      std::fprintf(
          stderr, "the unread filter did not fill the list: %s\n",
          driver
              .execute("const l = document.querySelector('[role=listbox]'); return {pressed: "
                       "document.querySelector('[role=toolbar] "
                       "button[aria-pressed]')?.getAttribute('aria-pressed'), "
                       "height: l && l.scrollHeight};")
              .dump()
              .c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(2s);
    figures.unread_before = memory_of(program);
    std::string scroll = kScrollScript;
    scroll.replace(scroll.find("ROWS"), 4, std::to_string(kScrollRows));
    Value scrolled = driver.execute_async(scroll);
    if (!scrolled.contains("frames")) {
      std::fprintf(stderr, "scroll failed: %s\n", scrolled.dump().c_str());
      return std::nullopt;
    }
    std::vector<double> frames = scrolled["frames"].get<std::vector<double>>();
    figures.frames = static_cast<int>(frames.size());
    figures.frame_p50_ms = percentile(frames, 0.50);
    figures.frame_p95_ms = percentile(frames, 0.95);
    figures.frames_over_50ms = static_cast<int>(
        std::count_if(frames.begin(), frames.end(), [](double f) { return f > 50; }));
    std::this_thread::sleep_for(2s);
    figures.unread_after = memory_of(program);
  }
  if (print_mappings) {
    const MemorySum& last = scroll ? figures.unread_after : figures.inbox;
    for (const auto& p : last.processes) {
      std::printf(
          "    %-18s pid %-7d RSS %7.1f MB  PSS %7.1f MB (anon %.1f, file %.1f, shmem %.1f)\n",
          p.name.c_str(), p.pid, p.rss_kb / 1024.0, p.pss_kb / 1024.0, p.pss_anon_kb / 1024.0,
          p.pss_file_kb / 1024.0, p.pss_shmem_kb / 1024.0);
      if (p.pss_kb < 10 * 1024) continue;
      for (const auto& [name, kb] : largest_mappings(p.pid, 5)) {
        std::printf("        %7.1f MB  %s\n", kb / 1024.0, name.c_str());
      }
    }
  }
  session.activate("quit");
  kiv::e2e::eventually([&] { return !session.running_on_bus(); }, 20s);
  driver.close();
  return figures;
}

// The bare view: from its start to its "loaded" line, and its memory once
// the page has loaded.
std::optional<RunFigures> bare_view_run(bool no_compositing) {
  auto dir = kiv::testing::TempDir::create("kiv-mail-road-bare-view");
  if (!dir) return std::nullopt;
  kiv::testing::SpawnOptions options;
  options.argv = {KIV_BARE_VIEW_BIN};
  if (no_compositing) options.argv.push_back("--no-compositing");
  for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
  options.log_file = dir->path() / "bare-view.log";
  options.lifetime = std::chrono::seconds(0);  // the bench ends it; a wrapper would be counted
  auto child = kiv::testing::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "the bare view did not start: %s\n", child.error().c_str());
    return std::nullopt;
  }
  long long loaded = 0;
  kiv::e2e::eventually(
      [&] {
        const std::string log = kiv::e2e::read_file(options.log_file);
        const size_t at = log.find("loaded ");
        return at != std::string::npos &&
               std::sscanf(log.c_str() + at, "loaded %lld", &loaded) == 1;
      },
      60s);
  std::optional<RunFigures> figures;
  if (loaded > 0) {
    figures.emplace();
    figures->start_to_paint_ms = static_cast<double>(loaded) - start_time_ms(child->pid());
    std::this_thread::sleep_for(2s);
    figures->inbox = memory_of(child->pid());
  } else {
    std::fprintf(stderr, "the bare view did not load its page\n");
  }
  child->stop(2s);
  return figures;
}

// `baseline_paint_ms` is the baseline's median, for the ratio (0: this is
// the baseline).
void report(const char* title, const std::vector<RunFigures>& runs, bool scroll, bool bare,
            double baseline_paint_ms) {
  auto collect = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return median(v);
  };
  const double paint = collect([](const RunFigures& r) { return r.start_to_paint_ms; });
  std::printf("%s (median of %zu)\n", title, runs.size());
  if (bare) {
    std::printf("  start to the empty page's load %5.0f ms\n", paint);
    std::printf("  %-28s RSS %7.1f MB  PSS %7.1f MB\n", "page loaded",
                collect([](const RunFigures& r) { return r.inbox.rss_kb / 1024.0; }),
                collect([](const RunFigures& r) { return r.inbox.pss_kb / 1024.0; }));
    return;
  }
  std::printf("  start to kiv:inbox-painted  %8.0f ms", paint);
  if (baseline_paint_ms > 0) std::printf(" (x%.2f of the baseline)", paint / baseline_paint_ms);
  std::printf(
      "\n    of which to the web process's start %.0f ms, to the page's time origin %.0f ms\n",
      collect([](const RunFigures& r) { return r.start_to_web_process_ms; }),
      collect([](const RunFigures& r) { return r.start_to_page_ms; }));
  auto mem = [&](const char* what, auto pick) {
    std::printf("  %-28s RSS %7.1f MB  PSS %7.1f MB\n", what,
                collect([&](const RunFigures& r) { return pick(r).rss_kb / 1024.0; }),
                collect([&](const RunFigures& r) { return pick(r).pss_kb / 1024.0; }));
  };
  mem("inbox shown", [](const RunFigures& r) -> const MemorySum& { return r.inbox; });
  if (!scroll) return;
  mem("unread filter, before scroll",
      [](const RunFigures& r) -> const MemorySum& { return r.unread_before; });
  mem("unread filter, after scroll",
      [](const RunFigures& r) -> const MemorySum& { return r.unread_after; });
  std::printf(
      "  frames while scrolling %d rows: p50 %.1f ms, p95 %.1f ms, over 50 ms %.0f (of %.0f)\n",
      kScrollRows, collect([](const RunFigures& r) { return r.frame_p50_ms; }),
      collect([](const RunFigures& r) { return r.frame_p95_ms; }),
      collect([](const RunFigures& r) { return static_cast<double>(r.frames_over_50ms); }),
      collect([](const RunFigures& r) { return static_cast<double>(r.frames); }));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int messages = 100000;
  std::string binary = KIV_MAIL_BIN;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--binary=")) {
      binary = arg.substr(9);
    } else if (positional++ == 0) {
      runs = std::stoi(arg);
    } else {
      messages = std::stoi(arg);
    }
  }
  if (kiv::e2e::env_or("DISPLAY").empty() || kiv::e2e::env_or("DBUS_SESSION_BUS_ADDRESS").empty()) {
    std::fprintf(stderr, "run under xvfb-run and dbus-run-session (see the file's head)\n");
    return 2;
  }
  std::printf("kiv-mail: %s\n%d runs, %d messages\n", binary.c_str(), runs, messages);
  struct Config {
    const char* title;
    int messages;
    bool force_compositing;
    bool scroll;
    bool bare = false;  // the bare view; force_compositing false: without compositing
  };
  const Config configs[] = {
      {"baseline: 100-message store", 100, false, false},
      {"large store", messages, false, true},
      {"large store, GL compositing forced on", messages, true, true},
      {"floor: a bare web view on an empty page, no GL compositing", 0, false, false, true},
      {"floor: a bare web view on an empty page, GL compositing", 0, true, false, true},
  };
  std::vector<std::vector<RunFigures>> results(std::size(configs));
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < std::size(configs); ++c) {
      const Config& config = configs[c];
      const bool last = run == runs - 1;
      if (last && !config.bare) std::printf("%s, last run per process:\n", config.title);
      auto r = config.bare ? bare_view_run(!config.force_compositing)
                           : one_run(binary, config.messages, config.force_compositing,
                                     config.scroll, last);
      if (!r) return 1;
      results[c].push_back(*r);
      std::fflush(stdout);
    }
  }
  double baseline_paint_ms = 0;
  for (size_t c = 0; c < std::size(configs); ++c) {
    report(configs[c].title, results[c], configs[c].scroll, configs[c].bare,
           configs[c].bare ? 0 : baseline_paint_ms);
    if (c == 0) {
      std::vector<double> paints;
      for (const auto& r : results[0]) paints.push_back(r.start_to_paint_ms);
      baseline_paint_ms = median(paints);
    }
  }
  std::fflush(stdout);
  return 0;
}
