// Desktop notifications through libnotify, shown on a thread of their own:
// libnotify is not thread-safe and every show is a blocking D-Bus round
// trip, so neither the GTK main loop nor a sync task ever waits for one.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/shell/services.h"

namespace kiv::shell {

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::string app_name);
  // Shows what is still queued, then ends the thread.
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues one notification and returns at once. The body is escaped for
  // servers that read it as markup; the title goes as it is.
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override;

 private:
  void run();

  std::string app_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// A session bus can be found (named in the environment, or the user's bus
// socket); without one there is nowhere to show notifications.
bool session_bus_configured();

}  // namespace kiv::shell
