// The window on a large store: kiv-mail under WebDriver on a store of N
// unread inbox messages whose account's server is a closed loopback port.
// Reports, as the median of R runs: the time from the process's own start
// to the "kiv:inbox-painted" mark, step by step; RSS, PSS and USS (pages
// of the process's own) summed over kiv-mail and every process below it (web, network, core) once
// the inbox shows, and with the unread filter over all N messages before and after scrolling 10,000
// rows; the frame times of that scroll. Each figure also for a 100-message store (the baseline,
// same run) and for the large store with WebKit's GL compositing forced on (the program turns it
// off without a usable GPU). The configurations take turns run by run, so a change of the machine's
// load falls on all of them alike. Per process, where the memory of the last run goes (PSS by kind
// and the largest mappings). The floor under all of it, same run: a bare WebKit view on an empty
// page in a window of the program's size (mail-road-bare-view), its start to the page's load and
// its memory, with and without GL compositing. Each run's start figure is listed too, in the
// order run, and the engine's own first contentful paint among the steps.
// The start is also timed launched without WebDriver, as the floor is: the
// driver's session is set up while the page loads, so the start under it
// carries work that a user's start (and the floor's) does not. The page
// then logs its steps to its console, which KIV_MAIL_PAGE_CONSOLE=1 puts on
// the program's standard output.
//
// Every figure is also given against that floor (the bare view without
// compositing, first in each run); the start also against the floor of its
// own round. --before=PATH adds the configurations for a second kiv-mail
// (say, one built from an earlier commit, with its core/ and egl/ beside
// it), taking turns with the first (which side goes first swaps round by
// round), and sets each start against the other side's start of its round;
// --no-gl leaves out those with GL compositing; --start-only runs only the
// floor and the starts without WebDriver (short rounds, so many of them).
//
//   xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session --
//     build/release/bench/mail-road/mail-road-bench [runs] [messages] [--binary=PATH]
//     [--before=PATH] [--no-gl] [--start-only] [--smaps=DIR]
#include <time.h>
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
#include "tests/e2e/support/start_steps.h"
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

// --smaps=DIR: every process's /proc/PID/smaps at each memory point of the
// last run, as DIR/c<configuration>-<point>-<process>-<pid>.smaps, for a
// breakdown by mapping against the floor's.
fs::path smaps_dir;

std::string file_label(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return text;
}

void save_smaps(const std::string& label, pid_t pid, const std::string& name) {
  if (smaps_dir.empty()) return;
  std::ofstream(smaps_dir / (file_label(label + "-" + name + "-" + std::to_string(pid)) + ".smaps"))
      << kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/smaps");
}

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
  long pss_anon_kb = 0;
  long pss_file_kb = 0;
  long pss_shmem_kb = 0;
  long uss_kb = 0;
};

struct MemorySum {
  long rss_kb = 0;
  long pss_kb = 0;
  // Private pages only: unlike PSS, not lowered by other programs on the
  // machine that map the same libraries (other WebKit windows).
  long uss_kb = 0;
  std::vector<ProcessMemory> processes;
};

// The steps of the window's start, in the order they are reached, each
// timed from the process's start: what the shell logs, the web process's
// own start, and what the page's clock shows.
const char* const kStartSteps[] = {
    "main",         // main() entered: the dynamic linking and static set-up before it
    "display",      // GTK initialised, the display open
    "window",       // window and view made, the page's load asked for
    "setup",        // the setup hook: store, state, background tasks, tray
    "registered",   // the application registered; its main loop starts next
    "web-process",  // the web process exists
    "page-origin",  // the page's time origin (its navigation starts)
    "document",     // the document has arrived
    // The bundle fetched, parsed and run up to the entry module's body
    // (WebKit keeps no resource timing of the program's own scheme).
    "script-start",
    "accounts-listed",  // the account list answered
    "inbox-rows",       // the inbox's rows committed
    "inbox-painted",    // the frame that shows them
};

struct RunFigures {
  double start_to_paint_ms = -1;
  std::map<std::string, double> steps;  // kStartSteps, ms from the process's start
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

// A process's command name, without its newline (the kernel keeps 15 characters).
std::string command_name(pid_t pid) {
  std::string name = kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The last process below `root` whose command name starts with `name`; -1 when none does.
pid_t descendant_named(pid_t root, std::string_view name) {
  pid_t found = -1;
  for (pid_t pid : descendants(root)) {
    if (command_name(pid).starts_with(name)) found = pid;
  }
  return found;
}

// kiv-mail and every process below it; with a label, each process's smaps
// is saved under it (--smaps).
MemorySum memory_of(pid_t program, const std::string& label = {}) {
  MemorySum sum;
  std::vector<pid_t> tree = descendants(program);
  tree.insert(tree.begin(), program);
  for (pid_t pid : tree) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string rollup = kiv::e2e::read_file(dir + "/smaps_rollup");
    if (rollup.empty()) continue;
    ProcessMemory p;
    p.pid = pid;
    p.name = command_name(pid);
    p.rss_kb = field_kb(rollup, "Rss");
    p.pss_kb = field_kb(rollup, "Pss");
    p.pss_anon_kb = field_kb(rollup, "Pss_Anon");
    p.pss_file_kb = field_kb(rollup, "Pss_File");
    p.pss_shmem_kb = field_kb(rollup, "Pss_Shmem");
    p.uss_kb = field_kb(rollup, "Private_Clean") + field_kb(rollup, "Private_Dirty");
    sum.rss_kb += p.rss_kb;
    sum.pss_kb += p.pss_kb;
    sum.uss_kb += p.uss_kb;
    sum.processes.push_back(p);
    if (!label.empty()) save_smaps(label, pid, p.name);
  }
  return sum;
}

// The boot as Unix time in milliseconds, to the clocks' resolution (btime
// in /proc/stat is whole seconds, which put every start up to a second too
// early): the real-time clock less the time since boot, read together.
double boot_unix_ms() {
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  auto ms = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  return ms(real) - ms(boot);
}

double unix_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process's start as Unix time in milliseconds. The kernel keeps it in
// clock ticks since boot (10 ms here), cut down to the tick: half a tick is
// added, so the figure is within half a tick of the start either way.
double start_time_ms(pid_t pid) {
  std::string stat = kiv::e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) ticks = std::stoll(field);
  }
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return boot_unix_ms() + (static_cast<double>(ticks) + 0.5) * tick_ms;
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

// The steps the shell and the page log (the page's where
// KIV_MAIL_PAGE_CONSOLE=1 puts its console on the program's output).
std::map<std::string, double> logged_steps(const std::string& log) {
  std::map<std::string, double> steps;
  for (std::string_view head : {kiv::e2e::kShellStepsHead, kiv::e2e::kPageStepsHead}) {
    for (const auto& [step, unix_ms] :
         kiv::e2e::logged_start_steps(log, head).value_or(kiv::e2e::StartSteps{})) {
      steps[step] = unix_ms;
    }
  }
  return steps;
}

bool page_steps_logged(const fs::path& log) {
  return kiv::e2e::logged_start_steps(kiv::e2e::read_file(log), kiv::e2e::kPageStepsHead)
      .has_value();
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

// A session directory whose store holds `messages` unread inbox messages
// (the account's server a closed loopback port).
struct SeededSession {
  kiv::testing::TempDir dir;
  kiv::e2e::WindowSession session;
};

std::optional<SeededSession> seeded_session(int messages) {
  auto dir = kiv::testing::TempDir::create("kiv-mail-road-bench");
  if (!dir) return std::nullopt;
  kiv::e2e::WindowSession session(dir->path());
  auto closed = kiv::testing::free_port();
  if (!closed || !seed_store(session.data_dir(), messages, *closed)) {
    std::fprintf(stderr, "could not build the store\n");
    return std::nullopt;
  }
  return SeededSession{std::move(*dir), std::move(session)};
}

// The web process's step: from `started` (the program's start) to its own.
void note_web_process_start(pid_t program, double started, RunFigures& figures) {
  if (pid_t web = descendant_named(program, "WebKitWebProces"); web > 0) {
    figures.steps["web-process"] = start_time_ms(web) - started;
  }
}

// The start's steps of a program whose log holds the page's steps, each
// from the process's start, with its web process's own start.
RunFigures start_figures(pid_t program, const fs::path& log) {
  RunFigures figures;
  const double started = start_time_ms(program);
  for (const auto& [step, at] : logged_steps(kiv::e2e::read_file(log))) {
    figures.steps[step] = at - started;
  }
  note_web_process_start(program, started, figures);
  figures.start_to_paint_ms =
      figures.steps.contains("inbox-painted") ? figures.steps["inbox-painted"] : -1;
  return figures;
}

// The start alone, launched as a user's desktop does, without WebDriver
// (whose session is set up while the page loads, which the floor's start
// does not have): the same store, the page's steps read from the log.
std::optional<RunFigures> direct_run(const std::string& binary, int messages) {
  auto seeded = seeded_session(messages);
  if (!seeded) return std::nullopt;
  const fs::path& dir = seeded->dir.path();
  kiv::e2e::WindowSession& session = seeded->session;
  kiv::testing::SpawnOptions options;
  options.argv = {binary};
  options.env = session.env(false, {"KIV_MAIL_PAGE_CONSOLE=1"});
  options.log_file = dir / "program.log";
  options.lifetime = std::chrono::seconds(0);  // the bench ends it; a wrapper would be counted
  auto child = kiv::testing::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "the window did not start: %s\n", child.error().c_str());
    return std::nullopt;
  }
  std::optional<RunFigures> figures;
  if (kiv::e2e::eventually([&] { return page_steps_logged(options.log_file); }, 60s)) {
    figures = start_figures(child->pid(), options.log_file);
  } else {
    std::fprintf(stderr, "no inbox-painted step\n%s\n",
                 kiv::e2e::read_file(options.log_file).c_str());
  }
  session.activate("quit");
  kiv::e2e::eventually([&] { return !session.running_on_bus(); }, 20s);
  child->stop(2s);
  return figures;
}

// `smaps_label` names the --smaps copies of this run (empty: none).
std::optional<RunFigures> one_run(const std::string& binary, int messages, bool force_compositing,
                                  bool scroll, bool print_mappings,
                                  const std::string& smaps_label) {
  auto point = [&](const char* name) {
    return smaps_label.empty() ? std::string() : smaps_label + "-" + name;
  };
  auto seeded = seeded_session(messages);
  if (!seeded) return std::nullopt;
  const fs::path& dir = seeded->dir.path();
  kiv::e2e::WindowSession& session = seeded->session;
  std::vector<std::string> extra = {"KIV_MAIL_PAGE_CONSOLE=1"};
  if (force_compositing) extra.push_back("WEBKIT_FORCE_COMPOSITING_MODE=1");
  kiv::e2e::Driver driver;
  const fs::path log = dir / "driver.log";
  if (!driver.start(session.env(true, extra), log, binary)) {
    std::fprintf(stderr, "the window did not start: %s\n%s\n", driver.error().c_str(),
                 kiv::e2e::read_file(log).c_str());
    return std::nullopt;
  }
  // The page logs its steps once the inbox is painted.
  kiv::e2e::eventually([&] { return page_steps_logged(log); }, 60s);
  // The program is the one the driver launched; the driver is not counted.
  const pid_t program = descendant_named(driver.driver_pid(), "kiv-mail");
  if (!page_steps_logged(log) || program < 0) {
    std::fprintf(stderr, "no inbox-painted step\n%s\n", kiv::e2e::read_file(log).c_str());
    return std::nullopt;
  }
  RunFigures figures = start_figures(program, log);
  std::this_thread::sleep_for(2s);
  figures.inbox = memory_of(program, point("inbox"));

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
    figures.unread_before = memory_of(program, point("before-scroll"));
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
    figures.unread_after = memory_of(program, point("after-scroll"));
  }
  if (print_mappings) {
    const MemorySum& last = scroll ? figures.unread_after : figures.inbox;
    for (const auto& p : last.processes) {
      std::printf(
          "    %-18s pid %-7d RSS %7.1f MB  PSS %7.1f MB (anon %.1f, file %.1f, shmem %.1f)  USS "
          "%.1f MB\n",
          p.name.c_str(), p.pid, p.rss_kb / 1024.0, p.pss_kb / 1024.0, p.pss_anon_kb / 1024.0,
          p.pss_file_kb / 1024.0, p.pss_shmem_kb / 1024.0, p.uss_kb / 1024.0);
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
std::optional<RunFigures> bare_view_run(bool no_compositing, const std::string& smaps_label) {
  auto dir = kiv::testing::TempDir::create("kiv-mail-road-bare-view");
  if (!dir) return std::nullopt;
  kiv::testing::SpawnOptions options;
  options.argv = {KIV_BARE_VIEW_BIN};
  if (no_compositing) options.argv.push_back("--no-compositing");
  for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
  options.log_file = dir->path() / "bare-view.log";
  options.lifetime = std::chrono::seconds(0);  // the bench ends it; a wrapper would be counted
  // A check on reading the start from /proc: the clock just before spawning.
  const double spawning = unix_now_ms();
  auto child = kiv::testing::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "the bare view did not start: %s\n", child.error().c_str());
    return std::nullopt;
  }
  double loaded = 0;
  kiv::e2e::eventually(
      [&] {
        const std::string log = kiv::e2e::read_file(options.log_file);
        const size_t at = log.find("loaded ");
        return at != std::string::npos && std::sscanf(log.c_str() + at, "loaded %lf", &loaded) == 1;
      },
      60s);
  std::optional<RunFigures> figures;
  if (loaded > 0) {
    figures.emplace();
    const double started = start_time_ms(child->pid());
    figures->start_to_paint_ms = loaded - started;
    figures->steps["spawn-stamp"] = spawning - started;
    note_web_process_start(child->pid(), started, *figures);
    std::this_thread::sleep_for(2s);
    figures->inbox = memory_of(child->pid(), smaps_label);
  } else {
    std::fprintf(stderr, "the bare view did not load its page\n");
  }
  child->stop(2s);
  return figures;
}

struct Floor {
  double paint_ms = 0;
  double pss_mb = 0;
  double uss_mb = 0;
  std::vector<double> each_ms;  // round by round
};

// `baseline_paint_ms` is the baseline's median, for the ratio (0: this is
// the baseline); `floor` the bare view's without compositing (0: this is it).
void report(const std::string& title, const std::vector<RunFigures>& runs, bool scroll, bool bare,
            bool start_only, double baseline_paint_ms, const Floor& floor) {
  auto collect = [&](auto get) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return median(v);
  };
  auto step = [&](const std::string& name) {
    std::vector<double> v;
    for (const auto& r : runs) {
      if (auto it = r.steps.find(name); it != r.steps.end()) v.push_back(it->second);
    }
    return v.size() == runs.size() ? median(v) : -1.0;
  };
  const double paint = collect([](const RunFigures& r) { return r.start_to_paint_ms; });
  auto pss_mb = [](const MemorySum& m) { return m.pss_kb / 1024.0; };
  auto mem = [&](const char* what, auto pick) {
    const double pss = collect([&](const RunFigures& r) { return pss_mb(pick(r)); });
    const double uss = collect([&](const RunFigures& r) { return pick(r).uss_kb / 1024.0; });
    std::printf("  %-28s RSS %7.1f MB  PSS %7.1f MB", what,
                collect([&](const RunFigures& r) { return pick(r).rss_kb / 1024.0; }), pss);
    if (floor.pss_mb > 0) std::printf(" (floor %+.1f)", pss - floor.pss_mb);
    std::printf("  USS %7.1f MB", uss);
    if (floor.uss_mb > 0) std::printf(" (floor %+.1f)", uss - floor.uss_mb);
    std::printf("\n");
  };
  std::printf("%s (median of %zu)\n", title.c_str(), runs.size());
  if (bare) {
    std::printf("  start to the empty page's load %5.0f ms", paint);
    if (floor.paint_ms > 0) std::printf(" (x%.2f of the floor)", paint / floor.paint_ms);
    std::printf(", of which to the web process's start %.0f ms\n", step("web-process"));
    std::printf(
        "  (the clock read just before spawning it is %+.1f ms from the start read in /proc)\n",
        step("spawn-stamp"));
    mem("page loaded", [](const RunFigures& r) -> const MemorySum& { return r.inbox; });
    return;
  }
  std::printf("  start to kiv:inbox-painted  %8.0f ms", paint);
  if (floor.paint_ms > 0) std::printf(" (x%.2f of the floor)", paint / floor.paint_ms);
  // Against the floor of the same round as well: the machine's speed drifts
  // over a run, and a ratio of medians mixes rounds.
  if (floor.each_ms.size() == runs.size()) {
    std::vector<double> ratios;
    for (size_t r = 0; r < runs.size(); ++r)
      ratios.push_back(runs[r].start_to_paint_ms / floor.each_ms[r]);
    std::printf(" (x%.2f round by round)", median(ratios));
  }
  if (baseline_paint_ms > 0) std::printf(" (x%.2f of the baseline)", paint / baseline_paint_ms);
  // Each run's figure, in the order run: the sides alternate, so a phase of
  // the machine shows in neighbouring runs of both.
  std::printf("\n    each run (ms):");
  for (const auto& r : runs) std::printf(" %.0f", r.start_to_paint_ms);
  std::printf("\n    steps from the process's start (ms, median; + the step's own part):\n");
  // In the order reached (the web process starts while the view is made).
  std::vector<std::pair<double, std::string>> reached;
  for (const char* name : kStartSteps) reached.emplace_back(step(name), name);
  // Any other mark the page set, when every run reached it.
  for (const auto& [name, at] : runs.front().steps) {
    if (name == "spawn-stamp" || std::ranges::find(kStartSteps, name) != std::end(kStartSteps)) {
      continue;
    }
    if (double median_at = step(name); median_at >= 0) reached.emplace_back(median_at, name);
  }
  std::stable_sort(reached.begin(), reached.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  double before = 0;
  for (const auto& [at, name] : reached) {
    if (at < 0) {
      std::printf("      %-13s       -\n", name.c_str());
      continue;
    }
    std::printf("      %-13s %7.0f  %+6.0f\n", name.c_str(), at, at - before);
    before = at;
  }
  if (start_only) return;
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
  std::string before;
  bool gl = true;
  // Only the floor and the starts without WebDriver: short rounds, so many
  // of them, for a start figure whose spread is small against its margin.
  bool start_only = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--binary=")) {
      binary = arg.substr(9);
    } else if (arg.starts_with("--before=")) {
      before = arg.substr(9);
    } else if (arg.starts_with("--smaps=")) {
      smaps_dir = arg.substr(8);
      fs::create_directories(smaps_dir);
    } else if (arg == "--no-gl") {
      gl = false;
    } else if (arg == "--start-only") {
      start_only = true;
      gl = false;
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
  std::printf("kiv-mail: %s\n", binary.c_str());
  if (!before.empty()) std::printf("before: %s\n", before.c_str());
  std::printf("%d runs, %d messages\n", runs, messages);
  struct Config {
    std::string title;
    std::string binary;
    int messages;
    bool force_compositing;
    bool scroll;
    bool bare = false;         // the bare view; force_compositing false: without compositing
    bool direct = false;       // launched without WebDriver: the start alone
    bool before_side = false;  // one of --before's configurations
  };
  std::vector<Config> configs;
  // The floor first: every other figure is a ratio to it.
  configs.push_back(
      {"floor: a bare web view on an empty page, no GL compositing", "", 0, false, false, true});
  for (const auto& [side, path] : {std::pair{std::string(), binary}, {"before: ", before}}) {
    if (path.empty()) continue;
    const size_t first_of_side = configs.size();
    if (!start_only) {
      configs.push_back({side + "baseline: 100-message store", path, 100, false, false});
      configs.push_back({side + "large store", path, messages, false, true});
    }
    configs.push_back(
        {side + "without WebDriver: 100-message store", path, 100, false, false, false, true});
    configs.push_back(
        {side + "without WebDriver: large store", path, messages, false, false, false, true});
    if (gl) {
      configs.push_back(
          {side + "large store, GL compositing forced on", path, messages, true, true});
    }
    for (size_t c = first_of_side; c < configs.size(); ++c) configs[c].before_side = !side.empty();
  }
  if (gl) {
    configs.push_back(
        {"floor: a bare web view on an empty page, GL compositing", "", 0, true, false, true});
  }
  if (!smaps_dir.empty()) {
    for (size_t c = 0; c < configs.size(); ++c) {
      std::printf("smaps c%zu: %s\n", c, configs[c].title.c_str());
    }
  }
  std::vector<std::vector<RunFigures>> results(configs.size());
  // Each side goes first in every other round, so whatever a place in the
  // round costs (the run right after the floor, or after a large store)
  // falls on both alike; the floors keep their places.
  auto round_order = [&](int run) {
    std::vector<size_t> order(configs.size());
    for (size_t c = 0; c < configs.size(); ++c) order[c] = c;
    if (run % 2 == 1) {
      std::vector<size_t> sides;
      for (size_t c : order)
        if (!configs[c].bare) sides.push_back(c);
      std::ranges::stable_partition(sides, [&](size_t c) { return configs[c].before_side; });
      size_t next = 0;
      for (size_t& c : order)
        if (!configs[c].bare) c = sides[next++];
    }
    return order;
  };
  for (int run = 0; run < runs; ++run) {
    for (size_t c : round_order(run)) {
      const Config& config = configs[c];
      const bool last = run == runs - 1;
      if (last && !config.bare && !config.direct)
        std::printf("%s, last run per process:\n", config.title.c_str());
      const std::string label = last ? "c" + std::to_string(c) : "";
      auto r = config.bare     ? bare_view_run(!config.force_compositing, label)
               : config.direct ? direct_run(config.binary, config.messages)
                               : one_run(config.binary, config.messages, config.force_compositing,
                                         config.scroll, last, label);
      if (!r) return 1;
      results[c].push_back(*r);
      std::fflush(stdout);
    }
  }
  auto median_of = [&](size_t c, auto get) {
    std::vector<double> v;
    for (const auto& r : results[c]) v.push_back(get(r));
    return median(v);
  };
  Floor floor{median_of(0, [](const RunFigures& r) { return r.start_to_paint_ms; }),
              median_of(0, [](const RunFigures& r) { return r.inbox.pss_kb / 1024.0; }),
              median_of(0, [](const RunFigures& r) { return r.inbox.uss_kb / 1024.0; }),
              {}};
  for (const auto& r : results[0]) floor.each_ms.push_back(r.start_to_paint_ms);
  double baseline_paint_ms = 0;
  for (size_t c = 0; c < configs.size(); ++c) {
    const bool baseline = configs[c].messages == 100;
    if (baseline) {
      baseline_paint_ms = median_of(c, [](const RunFigures& r) { return r.start_to_paint_ms; });
    }
    report(configs[c].title, results[c], configs[c].scroll, configs[c].bare, configs[c].direct,
           baseline || configs[c].bare ? 0 : baseline_paint_ms, c == 0 ? Floor{} : floor);
  }
  // Each start against the other side's start of the same round: the
  // machine's speed drifts over a run by more than a change is worth.
  for (size_t c = 0; c < configs.size(); ++c) {
    if (configs[c].bare || configs[c].before_side) continue;
    for (size_t b = 0; b < configs.size(); ++b) {
      if (!configs[b].before_side || configs[b].title != "before: " + configs[c].title) continue;
      std::vector<double> differences;
      int sooner = 0;
      for (size_t r = 0; r < results[c].size() && r < results[b].size(); ++r) {
        double d = results[c][r].start_to_paint_ms - results[b][r].start_to_paint_ms;
        differences.push_back(d);
        if (d < 0) ++sooner;
      }
      double sum = 0;
      for (double d : differences) sum += d;
      std::printf(
          "against before, round by round: %s\n  start to kiv:inbox-painted %+.0f ms median, "
          "%+.1f mean, sooner in %d of %zu rounds\n",
          configs[c].title.c_str(), median(differences), sum / differences.size(), sooner,
          differences.size());
    }
  }
  std::string load = kiv::e2e::read_file("/proc/loadavg");
  std::printf("load (/proc/loadavg) at the end: %s", load.c_str());
  std::fflush(stdout);
  return 0;
}
