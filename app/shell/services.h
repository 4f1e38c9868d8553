// The desktop services behind small interfaces: the opener (URLs to the
// system's handlers), desktop notifications and the file dialogs. The GTK
// shell provides the real ones (GIO, libnotify, GtkFileChooserNative);
// `FakeServices` records calls for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // Launches the default handler without a shell; the error is its text.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Title and body are plain text (never markup).
  virtual std::expected<void, std::string> notify(const std::string& title,
                                                  const std::string& body) = 0;
};

struct FileDialogRequest {
  std::string title;
  std::string suggested_name;  // for saving
  std::optional<std::filesystem::path> folder;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen path, or nothing when the user cancelled.
  virtual std::optional<std::filesystem::path> save_file(const FileDialogRequest& request) = 0;
  virtual std::optional<std::filesystem::path> open_file(const FileDialogRequest& request) = 0;
};

class FakeServices : public Opener, public Notifier, public Dialogs {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.emplace_back(title, body);
    return {};
  }
  std::optional<std::filesystem::path> save_file(const FileDialogRequest& r) override {
    std::lock_guard lock(mutex);
    dialogs.push_back("save:" + r.title);
    return chosen;
  }
  std::optional<std::filesystem::path> open_file(const FileDialogRequest& r) override {
    std::lock_guard lock(mutex);
    dialogs.push_back("open:" + r.title);
    return chosen;
  }

  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> dialogs;
  std::optional<std::filesystem::path> chosen;
};

}  // namespace kiv::shell
