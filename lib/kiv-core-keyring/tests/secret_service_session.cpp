#include "kiv-core-keyring/tests/secret_service_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/random.h"

extern char** environ;

namespace kiv::keyring::testing {
namespace {

namespace fs = std::filesystem;

// Runs inside dbus-run-session: start the daemon, wait until it owns the
// Secret Service name, publish the bus address, then live until stdin closes.
constexpr const char* kSessionScript = R"sh(
dir="$1"
gnome-keyring-daemon --foreground --unlock --components=secrets \
  < "$dir/password" > "$dir/daemon.log" 2>&1 &
daemon=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
    | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then kill "$daemon"; exit 1; fi
  sleep 0.1
done
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$dir/bus.tmp" && mv "$dir/bus.tmp" "$dir/bus"
read ignored
kill "$daemon"
wait "$daemon"
exit 0
)sh";

}  // namespace

std::string SecretServiceSession::start() {
  const fs::path home = dir() / "home";
  const fs::path runtime = dir() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  unsigned char random[16];
  if (!platform::fill_random(random)) return "no randomness for the keyring password";
  std::string password;
  for (unsigned char byte : random) password += "0123456789abcdef"[byte & 0x0F];
  kiv::testing::write_file_text(dir() / "password", password);
  fs::permissions(dir() / "password", fs::perms::owner_read | fs::perms::owner_write);

  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
  };
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string dir_arg = dir().string();
  std::vector<std::string> args = {"dbus-run-session", "--",      "sh",   "-c",
                                   kSessionScript,     "session", dir_arg};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int control[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
  int spawned =
      posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(control[0]);
  control_fd_ = control[1];
  if (spawned != 0) {
    pid_ = -1;
    return "cannot start dbus-run-session";
  }

  const fs::path bus_file = dir() / "bus";
  for (int i = 0; i < 200 && !fs::exists(bus_file); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the session ended early: " + kiv::testing::read_file_text(dir() / "daemon.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(bus_file)) return "the Secret Service did not come up";

  ::setenv("DBUS_SESSION_BUS_ADDRESS", kiv::testing::read_file_text(bus_file).c_str(), 1);
  // GDBus ends the process when the shared session connection closes; the bus
  // goes away before this process does.
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error ? error->message : "no session bus";
    g_clear_error(&error);
    return message;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_object_unref(connection);
  return {};
}

void SecretServiceSession::stop() {
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
  if (pid_ < 0) return;
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SecretServiceSession::~SecretServiceSession() { stop(); }

}  // namespace kiv::keyring::testing
