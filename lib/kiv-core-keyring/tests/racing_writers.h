// Processes that write to one vault at once, for the tests that race them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv-core-keyring/credential_store.h"

namespace kiv::keyring::testing {

// The child's exit status, or -1 when it did not exit by itself.
inline int wait_for_child(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct RaceOutcome {
  std::vector<std::string> answered;  // accounts whose set was answered as done
  int failed_children = 0;
};

// Forks `processes` children at once. Child p opens its store with `open(p)`
// (null ends it as failed) and sets `writes` secrets, each under the account
// "p<p>-<i>" with that name + "-secret" as the secret, calling `check(store,
// p)` after each (false ends it as failed).
inline RaceOutcome race_writers(int processes, int writes,
                                const std::function<std::unique_ptr<CredentialStore>(int)>& open,
                                const std::function<bool(CredentialStore&, int)>& check) {
  auto account = [writes](int index) {
    return "p" + std::to_string(index / writes) + "-" + std::to_string(index % writes);
  };
  RaceOutcome outcome;
  int answers[2];
  if (::pipe(answers) != 0) return {{}, processes};
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = ::fork();
    if (child < 0) {
      ++outcome.failed_children;
      continue;
    }
    if (child == 0) {
      ::close(answers[0]);
      auto store = open(p);
      if (!store) _exit(1);
      for (int i = 0; i < writes; ++i) {
        const int index = p * writes + i;
        // One byte per write that was answered as done.
        if (store->set("com.zembrik.mail", account(index), account(index) + "-secret")) {
          const unsigned char byte = static_cast<unsigned char>(index);
          if (::write(answers[1], &byte, 1) != 1) _exit(2);
        }
        if (!check(*store, p)) _exit(3);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  ::close(answers[1]);
  for (pid_t child : children) {
    if (wait_for_child(child) != 0) ++outcome.failed_children;
  }
  for (unsigned char byte = 0; ::read(answers[0], &byte, 1) == 1;) {
    outcome.answered.push_back(account(byte));
  }
  ::close(answers[0]);
  return outcome;
}

}  // namespace kiv::keyring::testing
