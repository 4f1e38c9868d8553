/*
 * Checks what line() really sends to stderr, by pointing the descriptor at a pipe while a test
 * body runs and comparing the captured bytes. One test logs from four threads at once and expects
 * whole lines; the other registers a secret first and expects it replaced in the output.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/redact.h"

namespace kiv::log {
namespace {

// Runs `body` with stderr sent into a pipe and returns what it wrote.
template <class F>
std::string capture_stderr(F body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  // A pipe holds a limited amount, so it is drained while the body runs; otherwise a body that
  // writes a lot would block.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The read loop ends once no write end is open. Restoring stderr dropped the last one, so a join
  // before that would wait for ever.
  reader.join();
  ::close(fds[0]);
  return out;
}

TEST(Log, OneWholeLinePerEventAcrossThreads) {
  std::string out = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i)
          line("area" + std::to_string(t), "message " + std::string(200, char('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    ++count;
    // The prefix is 16 characters, so a line has 216; stopping here keeps the index and substr
    // calls below in range.
    ASSERT_EQ(l.size(), std::string("[area0] message ").size() + 200) << l;
    char who = l[5];
    EXPECT_EQ(l.substr(0, 8), std::string("[area") + who + "] ");
    // The area digit decides the letter: "[area2]" must be followed by 200 times 'c'.
    EXPECT_EQ(l.substr(16), std::string(200, char('a' + (who - '0'))));
  }
  EXPECT_EQ(count, 200);
}

// Whoever writes a line, no secret the program holds is in it.
TEST(Log, HeldSecretsAreReplacedInEveryLine) {
  redact::hold_secret("log-held-secret-41c2");
  std::string out = capture_stderr(
      [] { line("area", "echoed log-held-secret-41c2, twice: log-held-secret-41c2"); });
  EXPECT_EQ(out, "[area] echoed [redacted], twice: [redacted]\n");
}

}  // namespace
}  // namespace kiv::log
