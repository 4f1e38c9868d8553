// A private D-Bus session with GNOME Keyring serving the Secret Service,
// started for one test process: dbus-run-session runs gnome-keyring-daemon
// with a fresh login keyring, unlocked with a random password, all inside a
// temporary home. The test process then talks to that bus only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/tests/temp_dir.h"

namespace kiv::keyring::testing {

class SecretServiceSession {
 public:
  SecretServiceSession() = default;
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;
  ~SecretServiceSession();

  // Starts the session and points this process's D-Bus session address at
  // it. Empty on success, otherwise what went wrong.
  std::string start();

  const std::filesystem::path& dir() const { return temp_.path(); }

 private:
  void stop();

  kiv::testing::TempDir temp_;
  pid_t pid_ = -1;
  int control_fd_ = -1;  // closing it tells the session to end
};

}  // namespace kiv::keyring::testing
