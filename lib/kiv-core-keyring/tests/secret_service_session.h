// A private D-Bus session with GNOME Keyring serving the Secret Service,
// started for one test process: dbus-run-session runs gnome-keyring-daemon
// with a fresh login keyring, unlocked with a random password, all inside a
// temporary home. The test process then talks to that bus only.
#pragma once

#include <gtest/gtest.h>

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

// A suite whose tests share one session, started before its first test.
// libsecret keeps its connection for the life of the process, so a process
// runs one such suite (CTest runs each suite on its own).
template <SecretServiceOptions kOptions = SecretServiceOptions{}>
class SecretServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ =
        new std::expected<SecretServiceSession, std::string>(SecretServiceSession::start(kOptions));
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(*session_) << session_->error(); }
  static const std::filesystem::path& session_dir() { return (*session_)->dir(); }

 private:
  static inline std::expected<SecretServiceSession, std::string>* session_ = nullptr;
};

}  // namespace kiv::keyring::testing
