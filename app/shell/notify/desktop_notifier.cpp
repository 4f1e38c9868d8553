/*
 * Shows desktop notifications from a worker thread, so callers only queue a title and body under
 * the mutex and return. Destruction sets the stop flag, wakes the worker and joins it once the
 * queue is drained. A separate check tells whether a session bus address or socket is there.
 */
#include "app/shell/notify/desktop_notifier.h"

#include <libnotify/notify.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kiv::shell {

DesktopNotifier::DesktopNotifier(std::string app_name)
    : app_name_(std::move(app_name)), thread_([this] { run(); }) {}

DesktopNotifier::~DesktopNotifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::expected<void, std::string> DesktopNotifier::notify(const std::string& title,
                                                         const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::unexpected(std::string("the notifier has stopped"));
    queue_.emplace_back(title, body);
  }
  wake_.notify_one();
  return {};
}

void DesktopNotifier::run() {
  // Everything libnotify is touched from this thread only.
  bool initialised = notify_init(app_name_.c_str());
  while (true) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: with two entries queued, both are still taken before
      // the thread leaves.
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Tries again for each entry after a failed start; if that fails too, the entry is dropped.
    if (!initialised) initialised = notify_init(app_name_.c_str());
    if (!initialised) continue;
    // The body is read as markup, so text such as "a < b" must be escaped first; the title is
    // plain text.
    char* escaped = g_markup_escape_text(next.second.c_str(), -1);
    NotifyNotification* shown = notify_notification_new(next.first.c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    // A failed show is dropped: notifications are best effort.
    (void)notify_notification_show(shown, &error);
    g_clear_error(&error);
    g_object_unref(shown);
  }
  if (initialised) notify_uninit();
}

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  // Where GIO looks next: the user's bus socket under the runtime directory.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || std::string_view(runtime_dir).empty()) return false;
  std::error_code error;
  // With an error code a missing path gives false instead of throwing; /run/user/1000 leads to
  // /run/user/1000/bus.
  return std::filesystem::is_socket(std::filesystem::path(runtime_dir) / "bus", error);
}

}  // namespace kiv::shell
