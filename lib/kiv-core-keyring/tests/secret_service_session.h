// A private D-Bus session with GNOME Keyring serving the Secret Service,
// started for one test process: dbus-run-session runs gnome-keyring-daemon
// with a fresh login keyring, unlocked with a random password, all inside a
// temporary home. The test process then talks to that bus only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring::testing {

struct SecretServiceOptions {
  // false: this process makes no GLib call yet, so that children it forks
  // can use D-Bus afresh; connect() must then come before its own first use.
  bool connect = true;
  // false: only the bus, where D-Bus starts GNOME Keyring at the first
  // request as a desktop without a login keyring has it.
  bool login_keyring = true;
};

class SecretServiceSession {
 public:
  // Starts the session and points this process's D-Bus session address at
  // it; the session ends when the object is destroyed.
  static std::expected<SecretServiceSession, std::string> start(SecretServiceOptions options = {});
  // Keeps the process alive when the bus goes away before it does.
  static std::expected<void, std::string> connect();

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  SecretServiceSession(kiv::testing::TempDir dir, kiv::testing::ChildProcess process)
      : dir_(std::move(dir)), process_(std::move(process)) {}

  kiv::testing::TempDir dir_;
  kiv::testing::ChildProcess process_;
};

}  // namespace kiv::keyring::testing
