// The desktop services on this platform: GIO launches a URL's default
// handler (no shell involved), libnotify shows notifications on a thread of
// its own, and GtkFileChooserNative asks for files.
#pragma once

#include <memory>

#include "app/shell/notify/desktop_notifier.h"
#include "app/shell/services.h"

namespace kiv::shell {

class GtkServices : public Opener, public Notifier, public Dialogs {
 public:
  GtkServices();

  // Opener and Notifier are callable from any thread; dialogs run on the
  // main thread.
  std::expected<void, std::string> open_url(const std::string& url) override;
  // The default application for Debian packages, given the file's URI; no
  // shell, not awaited. No such application: an error.
  std::expected<void, std::string> open_package(const std::filesystem::path& path);
  // Whether a default application for Debian packages is set up.
  bool has_package_installer();
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override;
  std::optional<std::filesystem::path> save_file(const FileDialogRequest& request) override;
  std::optional<std::filesystem::path> open_file(const FileDialogRequest& request) override;

  // The notification service; none without a session bus.
  Notifier* notifier() { return notifier_.get(); }

 private:
  std::unique_ptr<DesktopNotifier> notifier_;
};

}  // namespace kiv::shell
