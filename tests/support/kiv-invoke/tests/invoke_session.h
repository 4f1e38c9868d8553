// kiv-invoke as a long-lived child: one request at a time, each answer
// awaited (bounded) before the next is sent, so a test can look at servers
// and files between two commands of the same process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "tests/support/piped_spawn.h"

namespace kiv::testing {

// Where kiv-invoke keeps its store under the data home it is given as
// XDG_DATA_HOME.
inline std::filesystem::path store_file_in(const std::filesystem::path& data_home) {
  return data_home / "com.zembrik.mail" / "kiv-mail.db";
}

class InvokeSession {
 public:
  InvokeSession(const std::string& program, const std::vector<std::string>& env,
                const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = spawn_piped(argv, env, true);
    if (!child) return;
    pid_ = child->pid;
    in_ = child->in;
    out_ = child->out;
    err_reader_ = std::thread([this, fd = child->err] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(err_mutex_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }

  ~InvokeSession() { finish(); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The living children of the child: kiv-invoke starts none but cores.
  std::vector<pid_t> cores() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat("/proc/" + name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The core runs from a sealed descriptor, so its name is not its file's.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_ && state != 'Z') found.push_back(std::stoi(name));
    }
    closedir(proc);
    return found;
  }
  // Whether every core of the child has ended within `limit`.
  bool no_core_left(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cores().empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Writes one request without waiting for its answer; its id.
  int send(std::string_view command, json::Value args) {
    const int id = ++next_id_;
    json::Value request = {{"id", id}, {"command", command}, {"args", std::move(args)}};
    std::string line = request.dump() + "\n";
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return -1;
    return id;
  }

  // The answer line of the request ({"id":…,"resolve":…} or "reject"), or
  // {"error": …} when none came within `limit`. Event lines read meanwhile
  // are kept for `events`.
  json::Value call(std::string_view command, json::Value args,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int id = send(command, std::move(args));
    if (id < 0) return json::Value{{"error", "write failed"}};
    return answer_of(id, limit);
  }

  json::Value answer_of(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (auto kept = take_answer(id)) return *kept;
    json::Value found;
    bool ok = read_until(
        [&](const json::Value& line) {
          if (line.is_object() && line.contains("id") && line["id"] == id) {
            found = line;
            return true;
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!ok) return json::Value{{"error", read_failure_}};
    take_answer(id);
    return found;
  }

  // The answer lines of several requests in flight at once, in the order of
  // `ids`, whatever order they come in; {"error": …} for those missing.
  std::vector<json::Value> answers_of(const std::vector<int>& ids,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<json::Value> found(ids.size());
    std::size_t left = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto kept = take_answer(ids[i])) {
        found[i] = std::move(*kept);
        --left;
      }
    }
    if (left > 0)
      read_until(
          [&](const json::Value& line) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
              if (found[i].is_null() && line.is_object() && line.contains("id") &&
                  line["id"] == ids[i]) {
                found[i] = line;
                --left;
              }
            }
            return left == 0;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      take_answer(ids[i]);
      if (found[i].is_null()) found[i] = json::Value{{"error", read_failure_}};
    }
    return found;
  }

  // Reads lines until an event line satisfies `stop`; false on time-out or end.
  template <class Pred>
  bool wait_for_event(Pred stop, std::chrono::milliseconds limit) {
    return read_until([&](const json::Value& line) { return line.contains("event") && stop(line); },
                      limit);
  }

  // Every event line ({"event":…,"payload":…}) read so far, in order.
  std::vector<json::Value> events() { return std::exchange(events_, {}); }

  // SIGKILL, at once, and reaped.
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(in_);
    in_ = -1;
    close(out_);
    if (err_reader_.joinable()) err_reader_.join();
    exit_code_ = -1;
  }

  // The reply envelope of a resolved call, or a string saying what came
  // instead. Bounded for a sanitizer build on a loaded machine, where an
  // account_add or a sync against Dovecot took over a minute.
  json::Value resolve(std::string_view command, json::Value args) {
    json::Value answer = call(command, std::move(args), std::chrono::seconds(180));
    if (!answer.contains("resolve")) return "not resolved: " + answer.dump();
    return answer["resolve"];
  }

  // The answer of {"id": N, "probe": what} (execution_probe.h), or
  // {"error": …} when none came in time.
  json::Value probe(std::string_view what) {
    const int id = ++next_id_;
    std::string line = json::Value{{"id", id}, {"probe", what}}.dump() + "\n";
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return json::Value{{"error", "write failed"}};
    json::Value answer = answer_of(id);
    return answer.contains("probe") ? answer["probe"] : answer;
  }

  // Queues the answer of the next save dialog: a path or "cancel".
  bool script_save_dialog(const std::string& answer) {
    std::string line = json::Value{{"saveDialog", answer}}.dump() + "\n";
    return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The first line carrying `key` that the shell wrote itself ({"openPath":
  // …}, {"exit": …}), read so far or within `limit`; null when none came.
  json::Value shell_line(std::string_view key, std::chrono::milliseconds limit) {
    auto find = [&]() -> const json::Value* {
      for (const auto& line : shell_lines_) {
        if (line.contains(key)) return &line;
      }
      return nullptr;
    };
    if (!find()) read_until([&](const json::Value& line) { return line.contains(key); }, limit);
    const json::Value* found = find();
    return found ? *found : json::Value();
  }

  // Waits (bounded) for the child to end by itself; its exit code, or -1.
  int wait_for_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    close(in_);
    in_ = -1;
    close(out_);
    if (err_reader_.joinable()) err_reader_.join();
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  // The suggested names of the save dialogs shown so far.
  const std::vector<std::string>& save_dialogs() const { return save_dialogs_; }

  // Standard error so far.
  // Standard error once it holds `text` (the reader thread may lag behind
  // the answer), or as it stands after a bounded wait of five seconds.
  // Waits for `text` on standard error, up to a minute (a loaded machine
  // delays a start-up line by seconds), and answers all of it either way.
  std::string err_containing(std::string_view text) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(err_mutex_);
        if (err_.find(text) != std::string::npos) return err_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return err();
  }
  std::string err() {
    std::lock_guard lock(err_mutex_);
    return err_;
  }

  // Ends the child (stdin closed, bounded wait, then killed); its exit code.
  int finish() {
    if (pid_ <= 0) return exit_code_;
    close(in_);
    in_ = -1;
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 299) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    close(out_);
    if (err_reader_.joinable()) err_reader_.join();
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  // Lines are taken from the child's output until `done` accepts one; event
  // lines also go to `events_`.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        json::Value line = json::Value::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (line.is_object() && line.contains("event")) events_.push_back(line);
        // Kept until asked for: the answer of one request may come while
        // the test waits for another's (a sign-out's answer and that of the
        // operation it cancelled race).
        if (line.is_object() && line.contains("id") && line["id"].is_number_integer())
          answers_.emplace(line["id"].get<int>(), line);
        if (line.is_object() && line.contains("saveDialog"))
          save_dialogs_.push_back(line["saveDialog"].value("suggestedName", ""));
        if (line.is_object() && (line.contains("openPath") || line.contains("exit")))
          shell_lines_.push_back(line);
        if (done(line)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        read_failure_ = "no answer in time";
        return false;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        read_failure_ = "kiv-invoke ended" + how_it_ended(n);
        return false;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // How the child ended, as far as is known once its output has closed; the
  // child is left for `finish` to reap.
  std::string how_it_ended(ssize_t read_result) const {
    if (read_result < 0) return std::string(" (read failed: ") + std::strerror(errno) + ")";
    siginfo_t info{};
    for (int i = 0; i < 20 && pid_ > 0; ++i) {
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
      if (info.si_pid == pid_) {
        return info.si_code == CLD_EXITED ? " (exit code " + std::to_string(info.si_status) + ")"
                                          : " (signal " + std::to_string(info.si_status) + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return " (its output closed)";
  }

  // The answer of `id` read earlier, taken out; nothing when none was.
  std::optional<json::Value> take_answer(int id) {
    auto kept = answers_.find(id);
    if (kept == answers_.end()) return std::nullopt;
    json::Value line = std::move(kept->second);
    answers_.erase(kept);
    return line;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 0;
  int exit_code_ = -1;
  std::string buffer_;
  std::vector<std::string> save_dialogs_;
  std::string read_failure_;
  std::vector<json::Value> events_;
  std::map<int, json::Value> answers_;
  std::vector<json::Value> shell_lines_;
  std::mutex err_mutex_;
  std::string err_;
  std::thread err_reader_;
};

}  // namespace kiv::testing
