/*
 * Gives a launched kiv-mail its own home, data and runtime directories under one root, on the
 * display and session bus of the surrounding test. env() builds the environment, and gdbus() runs
 * under the same one, so the tool and the window meet on one bus. activate(), running_on_bus() and
 * end_program() rest on gdbus() and its printed reply. install_recording_opener() writes into the
 * same root, where the desktop's handler look-up arrives through the variables env() sets.
 * open_window() starts a Driver with such an environment and polls the page until it can be used.
 */
#include "tests/e2e/support/window_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kiv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WindowSession::WindowSession(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "run");
  // The XDG convention wants a runtime directory that only its owner can enter; create_directories
  // leaves the mode to the umask.
  fs::permissions(root_ / "run", fs::perms::owner_all);
}

std::vector<std::string> WindowSession::env(bool automation,
                                            const std::vector<std::string>& extra) const {
  // The list starts empty, not from the test's own environment, so a variable of the shell gets in
  // only if it is named here or in `extra`.
  std::vector<std::string> e = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + root_.string(),
      "XDG_DATA_HOME=" + data_dir().string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "DISPLAY=" + env_or("DISPLAY"),
      "XAUTHORITY=" + env_or("XAUTHORITY"),
      "DBUS_SESSION_BUS_ADDRESS=" + env_or("DBUS_SESSION_BUS_ADDRESS"),
      "GTK_A11Y=none",
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
  if (automation) e.push_back("KIV_MAIL_AUTOMATION=1");
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

std::string WindowSession::gdbus(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run_command(argv, env(false), 20s);
  return r ? r->output : "gdbus failed: " + r.error();
}

std::string WindowSession::activate(const std::string& action,
                                    const std::string& parameters) const {
  // The action takes an array of parameters and a dictionary of platform data: "[]" means no
  // parameter, "{}" no platform data.
  return gdbus({"--dest", "com.zembrik.mail", "--object-path", "/com/zembrik/mail", "--method",
                "org.gtk.Actions.Activate", action, parameters, "{}"});
}

bool WindowSession::running_on_bus() const {
  // NameHasOwner answers with a boolean, which gdbus prints as a tuple, "(true,)", hence the
  // search for the word.
  return gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", "com.zembrik.mail"})
             .find("true") != std::string::npos;
}

bool WindowSession::end_program() const {
  if (!running_on_bus()) return true;
  // The reply is not looked at: what counts is the name leaving the bus.
  activate("quit");
  return eventually([&] { return !running_on_bus(); });
}

void WindowSession::install_recording_opener(const std::vector<std::string>& mime_types,
                                             const fs::path& record, bool file_digests) const {
  const fs::path opener = root_ / "opener.sh";
  // sha256sum reads the file from standard input, so its output is the digest and "*-"; cut keeps
  // the digest.
  if (file_digests) {
    // One write per file, so that a reader never sees a path without its digest.
    std::ofstream(opener) << "#!/bin/sh\nfor f in \"$@\"; do\n"
                          << "  d=$(sha256sum -b < \"$f\" | cut -d' ' -f1)\n"
                          << "  printf '%s\\n%s\\n' \"$f\" \"$d\" >> '" << record.string()
                          << "'\ndone\n";
  } else {
    // printf repeats its format for each argument: two arguments give two lines.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  std::string types;
  for (const auto& type : mime_types) types += type + ";";
  fs::create_directories(data_dir() / "applications");
  // %F hands over local paths, which the digest loop can open; %u hands over one URI a run.
  std::ofstream(data_dir() / "applications" / "kiv-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener.string()
      << (file_digests ? " %F" : " %u") << "\nMimeType=" << types << "\nNoDisplay=true\n";
  fs::create_directories(root_ / ".config");
  // env() sets HOME to the root and names no XDG_CONFIG_HOME, so .config here is the default place
  // for this list.
  std::ofstream list(root_ / ".config" / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const auto& type : mime_types) list << type << "=kiv-test-opener.desktop\n";
}

::testing::AssertionResult open_window(Driver& driver, const std::vector<std::string>& environment,
                                       const fs::path& log, const std::string& binary) {
  if (!driver.start(environment, log, binary)) {
    return ::testing::AssertionFailure() << driver.error() << "\n" << read_file(log);
  }
  bool up = eventually([&] {
    json::Value v = driver.execute(
        "return document.readyState === 'complete' && !!window.__KIV_BRIDGE__ && "
        "!!document.querySelector('[data-testid=app-shell]');");
    // An answer that is no boolean, as from a script that failed while the page loads, counts as
    // "not yet" and is polled again.
    return v.is_boolean() && v.get<bool>();
  });
  if (!up) return ::testing::AssertionFailure() << read_file(log);
  return ::testing::AssertionSuccess();
}

}  // namespace kiv::e2e
