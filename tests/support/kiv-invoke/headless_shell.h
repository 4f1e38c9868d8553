// The shell side of kiv-invoke: one JSON line per answer and per event on
// stdout, written whole even when answers come from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/dispatch/app_handle.h"
#include "app/dispatch/invocation.h"

namespace kiv::invoke {

class HeadlessShell : public app::AppHandle {
 public:
  // Notifications go to the desktop's notification server when a session
  // bus is there; otherwise each is written as {"notification": {"title":
  // …, "body": …}}. There is no window: focus queries answer `NoWindow`.
  HeadlessShell();
  ~HeadlessShell() override;

  void emit(std::string_view event, const json::Value& payload) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  // Writes {"openPath": {"path": …, "sha256": <the file's digest now>}};
  // refuses when the shell was told it has no package opener, or one that
  // refuses.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  bool can_open_packages() override { return package_opener_ != PackageOpener::Missing; }
  enum class PackageOpener { Present, Missing, Refusing };
  void set_package_opener(PackageOpener opener) { package_opener_ = opener; }
  // Writes {"exit": code} once every reply is out, then ends the process.
  bool request_exit(int code) override;
  shell::Notifier* notifier() override { return notifier_.get(); }

  // Writes {"saveDialog": {"suggestedName": …}} and answers with the next
  // scripted answer (none left: cancelled).
  void ask_save_path(std::string suggested_name, SavePathAnswer answer) override;
  // Queues the answer of one save dialog: a path, or "cancel".
  void script_save_dialog(std::string answer);

  // A reply handle that writes {"id": id, "resolve"|"reject": …} and counts
  // as outstanding until it has answered.
  app::ReplyHandle reply_for(json::Value id);

  // Writes {"id": id, "reject": text} at once.
  void reject(const json::Value& id, const std::string& text);

  // Blocks until every reply handle has answered.
  void wait_for_answers();

  // One line of output, whole.
  void write_line(const json::Value& line);

 private:
  std::mutex out_mutex_;
  std::mutex pending_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  std::mutex dialog_mutex_;
  std::deque<std::string> save_answers_;
  std::unique_ptr<shell::Notifier> notifier_;
  PackageOpener package_opener_ = PackageOpener::Present;
};

}  // namespace kiv::invoke
