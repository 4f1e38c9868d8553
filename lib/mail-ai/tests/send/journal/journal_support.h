// What the journal tests share: a journal on a real file in a temporary
// directory, the file as sqlite3 dumps it, and facts to write.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "mail-ai/send/journal/private_store.h"
#include "tests/support/piped_spawn.h"
#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::ai::testing {

// Gives the journal tests a real journal to write to and two outside views of its file. A
// JournalFile opens the journal in its own temporary directory; tests write facts built by
// model_fact through it, then compare dumps that a separate sqlite3 process takes of the same
// path. PipedChild runs a second process in step with the test: the test writes commands, waits
// for an answering line, and only then goes on. Its destructor ends the child if nothing has
// waited for it yet.
inline std::vector<std::string> tool_env() { return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; }

// `sqlite3 <file> <command>`'s output, or the failure text.
inline std::string sqlite_cli(const std::filesystem::path& file, const std::string& command) {
  auto out = kiv::testing::run_checked({"/usr/bin/sqlite3", file.string(), command}, tool_env());
  return out ? *out : "sqlite3 failed: " + out.error();
}

// Members are destroyed in reverse order, so this reference to the journal is dropped before the
// directory that holds its file.
struct JournalFile {
  kiv::testing::TempDir dir;
  std::filesystem::path file;
  std::shared_ptr<PrivateJournal> journal;

  static JournalFile create() {
    auto dir = kiv::testing::TempDir::create("kiv-journal");
    EXPECT_TRUE(dir) << dir.error();
    JournalFile made{std::move(*dir), {}, nullptr};
    // The path is built from made.dir because the local dir has already been moved from.
    made.file = made.dir / "production.sqlite";
    auto journal = open_journal_database(made.file);
    EXPECT_TRUE(journal) << journal.error();
    made.journal = *journal;
    return made;
  }

  std::string dump() const { return sqlite_cli(file, ".dump"); }

  // Raw SQL on the journal's own connection.
  void exec(const std::string& sql) {
    // Running on the journal's own connection matters for TEMP triggers: SQLite shows them only to
    // the connection that made them, so one made elsewhere would not touch the journal's writes.
    journal->with_connection([&](sqlite3* db) {
      char* error = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
          << (error ? error : "");
      sqlite3_free(error);
    });
  }
};

inline FactRecord model_fact(std::string ref = "r1") {
  FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "byok";
  f.principal = "alice@example.test";
  f.environment = "production";
  f.resource = "mailbox:1";
  f.epoch = 1;
  f.operation = "rewrite";
  f.session_id = "s-1";
  f.request_hash = "h-1";
  f.idempotency_uuid = "u-1";
  return f;
}

// A child whose stdin the test writes and whose stdout it reads line by
// line; killed and reaped when dropped.
class PipedChild {
 public:
  static std::unique_ptr<PipedChild> spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env) {
    auto child = kiv::testing::spawn_piped(argv, env, false);
    if (!child) return nullptr;
    return std::unique_ptr<PipedChild>(new PipedChild(child->pid, child->in, child->out));
  }
  ~PipedChild() {
    if (in_ >= 0) close(in_);
    // Kill only a child not yet waited for; once it is reaped, its pid may belong to another
    // process.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    close(out_);
  }

  // The next line without its newline, or none when it does not come in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    // One deadline covers the whole call, so chunks without a newline do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the pipe is read, since one read can bring several lines:
      // after "a\nb\n" this call returns "a" and the next returns "b" without polling.
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view text) {
    while (!text.empty()) {
      // A pipe may take only part of the text, so the loop drops what was written and sends the
      // rest.
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    // The -1 keeps a second call or the destructor from closing a descriptor number that may have
    // been reused.
    in_ = -1;
  }
  void kill(int signal) { ::kill(pid_, signal); }
  // The wait status.
  int wait() {
    // A child can be reaped only once, so the first status is kept and later calls return it.
    if (!status_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }

 private:
  PipedChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace kiv::ai::testing
