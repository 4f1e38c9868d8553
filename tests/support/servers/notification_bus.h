// A private D-Bus session bus with a stand-in desktop notification server,
// for tests of what the program shows: dbus-daemon on a socket in its own
// temporary directory, and notification_server.py on Debian's python3
// (python3-gi) owning org.freedesktop.Notifications there. The stand-in
// advertises body-markup and records every Notify call.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

struct RecordedNotification {
  std::string app;
  std::string summary;
  std::string body;
};

class NotificationBus {
 public:
  static std::expected<NotificationBus, std::string> start(
      std::chrono::seconds lifetime = std::chrono::seconds(900));
  NotificationBus(NotificationBus&&) = default;
  NotificationBus& operator=(NotificationBus&&) = delete;

  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Every Notify call so far, in order.
  std::vector<RecordedNotification> notifications() const;
  // Waits at most `limit` until `count` calls are recorded; what is
  // recorded then.
  std::vector<RecordedNotification> wait_for(std::size_t count,
                                             std::chrono::milliseconds limit) const;

 private:
  explicit NotificationBus(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;  // first: removed after the processes below have stopped
  std::string address_;
  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> server_;
};

}  // namespace kiv::testing
