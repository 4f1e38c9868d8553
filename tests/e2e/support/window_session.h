// The session a kiv-mail window runs in during a whole-program test: its
// own home and data directories on the virtual display and session bus the
// suite runs under, the tray's actions over D-Bus, and a system opener that
// records what it is handed.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json_value.h"

#include "tests/e2e/support/webdriver.h"

namespace kiv::e2e {

class WindowSession {
 public:
  // `root` holds home, data and runtime directories; it must exist.
  explicit WindowSession(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }

  // The environment of a launch; `automation` adds the automation launch
  // setting. `extra` entries (NAME=value) are appended.
  std::vector<std::string> env(bool automation, const std::vector<std::string>& extra = {}) const;

  // `gdbus call --session` with `args`; its output, or the failure.
  std::string gdbus(const std::vector<std::string>& args) const;
  // Activates one of the program's actions (the tray's "quit" among them).
  std::string activate(const std::string& action, const std::string& parameters = "[]") const;
  bool running_on_bus() const;
  // Quits a program still on the bus and waits until it has left it: a
  // launch while the last one is still ending would hand over to it.
  bool end_program() const;

  // Makes a desktop entry the default handler of `mime_types` (for example
  // "x-scheme-handler/https"); its command appends each argument it is
  // handed, one per line, to `record`. With `file_digests` it is handed
  // local paths instead (a file URI becomes its path) and appends each
  // path's line followed by the file's SHA-256 in hex, as the file was when
  // the handler read it.
  void install_recording_opener(const std::vector<std::string>& mime_types,
                                const std::filesystem::path& record,
                                bool file_digests = false) const;

 private:
  std::filesystem::path root_;
};

// Starts kiv-mail under WebDriver and waits until the page is up with its bridge.
::testing::AssertionResult open_window(Driver& driver, const std::vector<std::string>& environment,
                                       const std::filesystem::path& log, const std::string& binary);

}  // namespace kiv::e2e
