/*
 * Runs a throwaway D-Bus session in a child process, with or without a gnome-keyring daemon, and
 * points this process at it. The child and the parent meet only through files in a temporary
 * directory: the parent writes the password there, the shell script writes back the bus address.
 * The parent polls for that address, exports it, and only then may connect, since GDBus looks the
 * address up in the environment.
 */
#include "kiv-core-keyring/tests/secret_service_session.h"

#include <stdlib.h>

#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "base/digest.h"
#include "platform/random.h"

namespace kiv::keyring::testing {
namespace {

namespace fs = std::filesystem;

// Runs inside dbus-run-session: start the daemon, wait until it owns the
// Secret Service name, publish the bus address, then live as long as it.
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
wait "$daemon"
)sh";

// Only publishes the bus address and lives until it is ended.
constexpr const char* kBusOnlyScript = R"sh(
dir="$1"
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$dir/bus.tmp" && mv "$dir/bus.tmp" "$dir/bus"
exec sleep 300
)sh";

}  // namespace

// Sets the flag on the connection GDBus shares across the process, so other users of that same
// connection get it too. Failure comes back as GDBus's message.
std::expected<void, std::string> SecretServiceSession::connect() {
  // GDBus ends the process when the shared session connection closes, and
  // the bus goes away before this process does.
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_object_unref(connection);
  return {};
}

// Blocks until the bus address is published, the child ends or the wait runs out. On success
// DBUS_SESSION_BUS_ADDRESS stays changed for the whole process.
std::expected<SecretServiceSession, std::string> SecretServiceSession::start(
    SecretServiceOptions options) {
  auto dir = kiv::testing::TempDir::create("kiv-secret-service");
  if (!dir) return std::unexpected(dir.error());
  const fs::path home = dir->path() / "home";
  const fs::path runtime = dir->path() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  uint8_t random[16];
  if (!platform::fill_random(random)) return std::unexpected("no randomness for the password");
  // Hex keeps the password free of newlines and null bytes: 16 random bytes become 32 digits. It
  // must be on disk before the spawn, because the keyring script feeds it to the daemon's stdin.
  if (auto written = kiv::testing::write_file(dir->path() / "password", digest::to_hex(random));
      !written) {
    return std::unexpected(written.error());
  }

  kiv::testing::SpawnOptions spawn;
  // After `-c` and the script, sh takes "session" as $0 and the directory as $1, which the scripts
  // read as `dir`.
  spawn.argv = {"/usr/bin/dbus-run-session",
                "--",
                "/bin/sh",
                "-c",
                options.login_keyring ? kSessionScript : kBusOnlyScript,
                "session",
                dir->path().string()};
  spawn.env = kiv::testing::server_environment(home);
  spawn.env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  spawn.env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  spawn.env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  spawn.env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  spawn.log_file = dir->path() / "session.log";
  spawn.lifetime = std::chrono::seconds(300);
  auto process = kiv::testing::ChildProcess::spawn(spawn);
  if (!process) return std::unexpected(process.error());

  const fs::path bus_file = dir->path() / "bus";
  // Waits at most about 10 seconds (200 × 50 ms). The scripts rename a finished bus.tmp to bus, so
  // a file seen here is already complete.
  for (int i = 0; i < 200 && !fs::exists(bus_file) && process->running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(bus_file)) {
    // Only the keyring script writes daemon.log; for the bus-only one the message ends at the
    // colon.
    return std::unexpected("the Secret Service did not come up: " +
                           kiv::testing::read_file(dir->path() / "daemon.log").value_or(""));
  }
  auto address = kiv::testing::read_file(bus_file);
  if (!address) return std::unexpected(address.error());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  if (options.connect) {
    if (auto connected = SecretServiceSession::connect(); !connected) {
      return std::unexpected(connected.error());
    }
  }
  return SecretServiceSession(std::move(*dir), std::move(*process));
}

}  // namespace kiv::keyring::testing
