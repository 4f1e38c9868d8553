// Whole processes on both sides, against one loopback Dovecot: kiv-invoke
// running `sync_account` (its start, the store's opening, the login, the
// pass, its exit) against mbsync (Debian's isync, without fsync, as the kiv
// side's batches do not wait for the disk). Three cases, each over R rounds
// whose side order rotates round by round so a change of the machine's load
// falls on every side alike:
//   - first sync: the inbox holds N generated messages of about 20 KB that
//     the kiv store has not seen (a copy of a store whose first pass found
//     one message, so the first fetch's window of 50 is behind it), and
//     mbsync starts from an empty Maildir and state;
//   - resync with nothing changed;
//   - resync after the flags of F messages changed on the server (doveadm).
// Per side and case: wall time, peak RSS of the process and Dovecot's CPU
// serving it (the server's processes, the ones that ended included), as the
// median and range of the rounds, and each round's time over mbsync's. The
// machine's load is printed per round. --before=PATH adds a second
// kiv-invoke (one built from an earlier commit, with its core/ beside it)
// as a side of its own, with its own store copies.
//
//   taskset -c 11-14 build/release/bench/sync-pass/sync-whole-bench [count=10000]
//     [flag changes=1000] [rounds=3] [--before=PATH] [--invoke=PATH]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/json_text.h"
#include "bench/sync-pass/sync_bench_common.h"
#include "mail-core/account_config.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kiv;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::seconds;

const std::string kUser = "alice@example.test";
const std::string kPassword = "alice-secret";

struct Run {
  double wall = -1;  // negative: the run failed
  long peak_rss_mb = 0;
  double server_cpu = 0;
  std::string output;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv to its end with stdin from `input` (empty: /dev/null) and
// stdout and stderr into `log`; its wall time and peak RSS.
Run run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const fs::path& input, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Run run;
  pid_t pid = -1;
  const auto started = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                                  env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  const double took = seconds(Clock::now() - started);
  run.peak_rss_mb = usage.ru_maxrss / 1024;
  run.output = read_file(log);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.wall = took;
  return run;
}

// Dovecot's processes: the master (found by its config file) and every one
// below it. Their CPU seconds, with the master's reaped children's.
class ServerCpu {
 public:
  explicit ServerCpu(const fs::path& config) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      pid_t pid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
      std::string cmdline = read_file(entry.path() / "cmdline");
      for (char& c : cmdline)
        if (c == '\0') c = ' ';
      if (command(pid) == "dovecot" && cmdline.find(config.string()) != std::string::npos)
        master_ = pid;
    }
  }
  bool found() const { return master_ > 0; }

  // Waits, bounded, until no imap process of a finished client is left and
  // the sum holds still, then answers it.
  double settled() const {
    double last = -1;
    for (int tries = 0; tries < 200; ++tries) {
      bool serving = false;
      const double now = total(serving);
      if (!serving && now == last) return now;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

 private:
  static std::string command(pid_t pid) {
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  // The fields of /proc/PID/stat after the command: [1] is the parent,
  // [11..14] utime, stime, cutime, cstime.
  static std::vector<long long> stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    std::vector<long long> out;
    if (close == std::string::npos) return out;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    while (rest >> field) {
      long long v = 0;
      std::from_chars(field.data(), field.data() + field.size(), v);
      out.push_back(v);
    }
    return out;
  }
  double total(bool& serving) const {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    long long ticks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      pid_t pid = 0;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
      auto f = stat_fields(pid);
      if (f.size() < 15) continue;
      if (pid == master_) {
        ticks += f[11] + f[12] + f[13] + f[14];
      } else if (f[1] == master_) {
        ticks += f[11] + f[12];
        serving = serving || command(pid) == "imap";
      }
    }
    return static_cast<double>(ticks) / tick;
  }
  pid_t master_ = -1;
};

std::string load() {
  std::string text = read_file("/proc/loadavg");
  const auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, cut);
}

// One kiv-invoke build and the store it works on.
struct KivSide {
  std::string name;
  fs::path program;
  fs::path template_home;  // after a first pass over the one-message inbox
  fs::path home;           // the current round's copy
};

std::vector<std::string> invoke_env(const fs::path& home, const fs::path& ca) {
  return {"XDG_DATA_HOME=" + home.string(), "SSL_CERT_FILE=" + ca.string()};
}

fs::path request_file(const fs::path& dir, const std::string& name,
                      const std::vector<json::Value>& requests) {
  const fs::path path = dir / name;
  std::ofstream out(path);
  for (const auto& r : requests) out << *app::write_json_value(r) << "\n";
  return path;
}

// The messages count of the `sync_account` answer with id 1; -1 when it
// failed.
long synced_messages(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto value = app::read_json_value(line);
    if (!value || !value->is_object() || !value->contains("id") || !(*value)["id"].is_number() ||
        (*value)["id"].get<int>() != 1 || !value->contains("resolve"))
      continue;
    const auto& answer = (*value)["resolve"];
    if (answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() &&
        answer["ok"].get<bool>() && answer.contains("data") && answer["data"].is_object() &&
        answer["data"].contains("messages"))
      return answer["data"]["messages"].get<long>();
  }
  return -1;
}

struct Figures {
  std::vector<double> wall, server_cpu, rss, ratio;
};

std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[160];
  std::string f = std::string(format) + " (" + format + "-" + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), median(v), *lo, *hi);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  fs::path invoke = KIV_INVOKE_BIN;
  std::optional<fs::path> before;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--before="))
      before = fs::absolute(arg.substr(9));
    else if (arg.starts_with("--invoke="))
      invoke = fs::absolute(arg.substr(9));
    else
      positional.emplace_back(arg);
  }
  const int count = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 10000;
  const int flag_changes =
      std::min(count, positional.size() > 1 ? std::atoi(positional[1].c_str()) : 1000);
  const int rounds = std::max(1, positional.size() > 2 ? std::atoi(positional[2].c_str()) : 3);

  testing::DovecotOptions options;
  options.users = {{kUser, kPassword}};
  // The inbox alone, so both sides sync the same one folder (mbsync's
  // channel names INBOX; the pass would also visit Sent, Drafts and Trash).
  options.special_use_mailboxes = false;
  // More of Dovecot's configuration for a look inside, such as
  // "protocol imap { rawlog_dir = DIR }" for its commands with their times.
  if (const char* extra = std::getenv("KIV_BENCH_DOVECOT_EXTRA")) options.extra_config = extra;
  options.lifetime = std::chrono::seconds(4 * 3600);
  auto dovecot = testing::DovecotServer::start(options);
  if (!dovecot) {
    std::fprintf(stderr, "dovecot: %s\n", dovecot.error().c_str());
    return 1;
  }
  ServerCpu server_cpu(dovecot->config_file());
  if (!server_cpu.found()) std::fprintf(stderr, "dovecot's master not found: no server CPU\n");
  auto dir = testing::TempDir::create("kiv-sync-whole");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  const fs::path base = dir->path();

  const mail::AccountConfig account = bench::bench_account(kUser, dovecot->tls_port());
  const json::Value sync{
      {"id", 1}, {"command", "sync_account"}, {"args", json::Value{{"accountId", account.id}}}};
  const auto sync_request = request_file(base, "sync.json", {sync});
  // kiv-invoke runs a process's requests at once: the account is added by
  // a process of its own.
  const auto setup_request =
      request_file(base, "setup.json",
                   {json::Value{{"id", 1},
                                {"command", "account_add"},
                                {"args", json::Value{{"cfg", mail::account_config_to_json(account)},
                                                     {"password", kPassword}}}}});

  // Each kiv side's store after a first pass that found one message.
  std::vector<KivSide> kiv_sides{{"kiv", invoke, base / "kiv-template", {}}};
  if (before) kiv_sides.push_back({"before", *before, base / "before-template", {}});
  (void)dovecot->append(kUser, "INBOX", {{bench::generated_message(0), {}, ""}});
  for (auto& side : kiv_sides) {
    fs::create_directories(side.template_home);
    const auto env = invoke_env(side.template_home, dovecot->ca_file());
    Run added =
        run_process({side.program.string()}, env, setup_request, base / (side.name + "-setup.log"));
    Run made =
        run_process({side.program.string()}, env, sync_request, base / (side.name + "-setup.log"));
    if (added.wall < 0 || made.wall < 0 || synced_messages(made.output) != 1) {
      std::fprintf(stderr, "%s: the setup pass failed:\n%s\n", side.name.c_str(),
                   made.output.c_str());
      return 1;
    }
  }

  const std::uint64_t seeded_bytes = bench::seed_inbox(*dovecot, kUser, count);
  // A spawned child's peak RSS starts from this process's (it runs in our
  // memory until it execs): give the seeding's heap back first.
  malloc_trim(0);
  std::printf("inbox: %d messages, %.1f MB seeded; %d rounds; load %s\n", count + 1,
              static_cast<double>(seeded_bytes) / 1e6, rounds, load().c_str());

  // The sides in the order of round r: rotated by r.
  std::vector<std::string> names;
  for (const auto& s : kiv_sides) names.push_back(s.name);
  names.push_back("mbsync");
  auto order = [&](int r) {
    std::vector<std::string> o = names;
    std::rotate(o.begin(), o.begin() + r % static_cast<int>(o.size()), o.end());
    return o;
  };
  fs::path mbsync_rc;

  // Runs one side once; `first` starts it from a fresh copy (kiv) or an
  // empty Maildir (mbsync), removing the previous round's.
  auto run_side = [&](const std::string& name, bool first, int r) -> Run {
    Run run;
    const double cpu_before = server_cpu.settled();
    if (name == "mbsync") {
      if (first) {
        const fs::path previous = mbsync_rc.empty() ? fs::path() : mbsync_rc.parent_path();
        mbsync_rc =
            bench::write_mbsync_config(base / ("mbsync-" + std::to_string(r)), dovecot->tls_port(),
                                       dovecot->ca_file(), kUser, kPassword, false);
        if (!previous.empty()) fs::remove_all(previous);
      }
      bench::wait_for_settled_maildir(mbsync_rc);
      run = run_process({"/usr/bin/mbsync", "-q", "-c", mbsync_rc.string(), "bench"}, {}, {},
                        base / "mbsync.log");
    } else {
      auto side = std::find_if(kiv_sides.begin(), kiv_sides.end(),
                               [&](const KivSide& s) { return s.name == name; });
      if (first) {
        const fs::path previous = side->home;
        side->home = base / (name + "-" + std::to_string(r));
        fs::copy(side->template_home, side->home, fs::copy_options::recursive);
        if (!previous.empty()) fs::remove_all(previous);
      }
      run = run_process({side->program.string()}, invoke_env(side->home, dovecot->ca_file()),
                        sync_request, base / (name + ".log"));
      const long expected = first ? count : 0;
      if (run.wall >= 0 && synced_messages(run.output) != expected) {
        std::fprintf(stderr, "%s: stored %ld messages, expected %ld\n", name.c_str(),
                     synced_messages(run.output), expected);
        run.wall = -1;
      }
    }
    run.server_cpu = server_cpu.settled() - cpu_before;
    if (run.wall < 0) std::fprintf(stderr, "%s failed:\n%s\n", name.c_str(), run.output.c_str());
    return run;
  };

  std::map<std::string, std::map<std::string, Figures>> table;  // case → side → figures
  std::vector<std::string> cases;
  auto round_of = [&](const std::string& name, bool first, int r) -> bool {
    if (std::find(cases.begin(), cases.end(), name) == cases.end()) cases.push_back(name);
    std::map<std::string, Run> runs;
    std::printf("%s, round %d (load %s):", name.c_str(), r + 1, load().c_str());
    for (const auto& side : order(r)) {
      runs[side] = run_side(side, first, r);
      if (runs[side].wall < 0) return false;
      std::printf(" %s %.3f s", side.c_str(), runs[side].wall);
      std::fflush(stdout);
    }
    std::printf("\n");
    for (const auto& [side, run] : runs) {
      auto& f = table[name][side];
      f.wall.push_back(run.wall);
      f.server_cpu.push_back(run.server_cpu);
      f.rss.push_back(static_cast<double>(run.peak_rss_mb));
      f.ratio.push_back(run.wall / runs["mbsync"].wall);
    }
    return true;
  };

  // One untimed first sync before the rounds: Dovecot's first SELECT
  // (CONDSTORE) of the seeded mailbox takes it about 0.25 s at 10,000
  // messages, once, which would fall on round 1's first side alone.
  if (run_side(kiv_sides.front().name, true, rounds).wall < 0) return 1;
  const std::string first_name = "first sync of " + std::to_string(count);
  for (int r = 0; r < rounds; ++r)
    if (!round_of(first_name, true, r)) return 1;
  const std::string same_name = "resync, no change";
  const std::string flag_name = "resync, " + std::to_string(flag_changes) + " flags changed";
  const std::string changed = "2:" + std::to_string(flag_changes + 1);
  for (int r = 0; r < rounds; ++r) {
    if (!round_of(same_name, false, r)) return 1;
    // Flagged on, then off again: each round changes the same messages.
    (void)dovecot->doveadm({"flags", r % 2 == 0 ? "add" : "remove", "-u", kUser, "\\Flagged",
                            "mailbox", "INBOX", "uid", changed});
    if (!round_of(flag_name, false, r)) return 1;
  }

  std::printf("\nmedian (range) of %d rounds; ratio: each round's time over mbsync's\n", rounds);
  for (const auto& name : cases) {
    std::printf("%s:\n", name.c_str());
    for (const auto& side : names) {
      const auto& f = table[name][side];
      std::printf("  %-7s %s s, x%s of mbsync; peak RSS %s MB; Dovecot CPU %s s\n", side.c_str(),
                  spread(f.wall, "%.3f").c_str(), spread(f.ratio, "%.2f").c_str(),
                  spread(f.rss, "%.0f").c_str(), spread(f.server_cpu, "%.2f").c_str());
    }
  }
  std::printf("load at the end: %s\n", load().c_str());
  return 0;
}
