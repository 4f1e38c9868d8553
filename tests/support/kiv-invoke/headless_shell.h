// The shell side of kiv-invoke: one JSON line per answer and per event on
// stdout, written whole even when answers come from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "app/dispatch/app_handle.h"
#include "app/dispatch/invocation.h"

namespace kiv::invoke {

class HeadlessShell : public app::AppHandle {
 public:
  void emit(std::string_view event, const json::Value& payload) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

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

 private:
  void write_line(const json::Value& line);

  std::mutex out_mutex_;
  std::mutex pending_mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
  std::mutex dialog_mutex_;
  std::deque<std::string> save_answers_;
};

}  // namespace kiv::invoke
