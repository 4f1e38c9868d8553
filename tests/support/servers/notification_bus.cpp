/*
 * Runs a private dbus-daemon with a Python notification server on it, and reads back the calls
 * that server writes down. The socket, both logs, the ready file and the JSON-lines record share
 * one temporary directory. The daemon has to be up first, because the server is handed its
 * address; after that the record file is the only link between the server and the reading methods.
 */
#include "tests/support/servers/notification_bus.h"

#include <fstream>
#include <thread>

#include "base/json.h"
#include "tests/support/servers/server_common.h"

namespace kiv::testing {
namespace {

// Debian's interpreter, where python3-gi is installed.
constexpr const char* kBusPython = "/usr/bin/python3";

std::filesystem::path notification_script() {
  return std::filesystem::path(KIV_TEST_SERVERS_DIR) / "notification_server.py";
}

}  // namespace

std::expected<NotificationBus, std::string> NotificationBus::start(std::chrono::seconds lifetime) {
  auto dir = TempDir::create("kiv-notify-bus");
  if (!dir) return std::unexpected(dir.error());
  // The object takes the directory before anything is spawned, so an early return below also
  // cleans up whatever has been started by then.
  NotificationBus bus(std::move(*dir));
  const auto socket = bus.dir_ / "bus";
  bus.address_ = "unix:path=" + socket.string();

  SpawnOptions daemon;
  daemon.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=" + bus.address_};
  daemon.env = server_environment(bus.dir_.path());
  daemon.log_file = bus.dir_ / "dbus.log";
  daemon.lifetime = lifetime;
  auto started = start_server(daemon, [&] { return std::filesystem::exists(socket); },
                              {bus.dir_ / "dbus.log"});
  if (!started) return std::unexpected("dbus-daemon: " + started.error());
  bus.bus_.emplace(std::move(*started));

  SpawnOptions server;
  server.argv = {kBusPython,
                 "-B",
                 "-I",
                 notification_script().string(),
                 (bus.dir_ / "notifications.jsonl").string(),
                 (bus.dir_ / "ready").string()};
  server.env = server_environment(bus.dir_.path());
  server.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address_);
  server.log_file = bus.dir_ / "server.log";
  server.lifetime = lifetime;
  // The script gets the ready file's path as its last argument. The bus log is listed too, since a
  // failure to connect may show only there.
  auto serving = start_server(server, [&] { return std::filesystem::exists(bus.dir_ / "ready"); },
                              {bus.dir_ / "server.log", bus.dir_ / "dbus.log"});
  if (!serving) return std::unexpected("notification server: " + serving.error());
  bus.server_.emplace(std::move(*serving));
  return bus;
}

std::vector<RecordedNotification> NotificationBus::notifications() const {
  std::vector<RecordedNotification> out;
  std::ifstream in(dir_ / "notifications.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Stopping at the first bad line, not skipping it, keeps the result an unbroken run from the
    // first call: two whole lines and half a third give two entries.
    auto value = json::parse_strict(line);
    // A line still being written is read on the next call.
    if (!value || !value->is_object()) break;
    out.push_back({json::string_or(*value, "app", ""), json::string_or(*value, "summary", ""),
                   json::string_or(*value, "body", "")});
  }
  return out;
}

std::vector<RecordedNotification> NotificationBus::wait_for(std::size_t count,
                                                            std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto seen = notifications();
    // The file is read before the clock is checked, so a limit of zero still gives one reading. On
    // time-out the result holds fewer than `count` entries, which callers must check.
    if (seen.size() >= count || std::chrono::steady_clock::now() >= until) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kiv::testing
