// A WebDriver client for the kiv-mail window: WebKitWebDriver launches the
// program with the automation launch setting and the suites drive the page
// through it (scripts, clicks, typing, frames, screenshots).
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "tests/support/servers/child_process.h"

namespace kiv::e2e {

struct HttpReply {
  long status = 0;
  std::string body;
};

// One plain HTTP exchange with a JSON body (the WebDriver wire).
HttpReply http(const std::string& method, const std::string& url, const std::string& body = {});

std::string env_or(const char* name, const char* fallback = "");
// The kiv-mail a suite drives: its own build's (`built`), or the one
// KIV_E2E_MAIL_BIN names (the optimised tree's, say).
std::string mail_binary(const std::string& built);
std::string read_file(const std::filesystem::path& path);

// One step of the window (a click and what it renders, often with a
// back-end command behind it) on a sanitizer build beside other work: the
// default bound of a wait. Waits end when their condition holds, so the
// bound costs nothing when the step works.
inline constexpr std::chrono::milliseconds kWindowStep = std::chrono::seconds(60);

// Polls `check` every 100 ms until it holds or `limit` has passed.
template <class F>
bool eventually(F&& check, std::chrono::milliseconds limit = kWindowStep) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

// Checks that `check` keeps holding for `period`, failing at the first time
// it does not: for what must not happen, watched after the positive waits
// have shown that the work it would come from is done.
template <class F>
bool holds(F&& check, std::chrono::milliseconds period) {
  auto until = std::chrono::steady_clock::now() + period;
  while (std::chrono::steady_clock::now() < until) {
    if (!check()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// Calls the bridge and reports {resolved} or {rejected: text}.
std::string invoke_script(const std::string& call);

// A WebDriver session on kiv-mail.
class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  // How long the driver (and with it the window) may run: a bound for a
  // test that hangs; a long session sets more before it starts.
  void set_lifetime(std::chrono::seconds lifetime) { lifetime_ = lifetime; }
  bool start(const std::vector<std::string>& environment, const std::filesystem::path& log,
             const std::string& binary);
  // Ends the session and the driver (the program itself ends with the tray's quit).
  void close();

  json::Value execute(const std::string& script, json::Value args = json::Value::array());
  // `script` ends by calling done(value); the answer is that value.
  json::Value execute_async(const std::string& script);
  std::string screenshot_png();
  const std::string& error() const { return error_; }
  // The driver's process; the program it launched is one of its children.
  pid_t driver_pid() const { return driver_ ? driver_->pid() : -1; }

  // Switches the browsing context: a frame index of the current one, or
  // the parent with `parent`.
  bool switch_to_frame(int index);
  bool switch_to_parent();

  // The first element matching `css` in the current context (its WebDriver id).
  std::optional<std::string> find(const std::string& css);
  // The element a script returns (for look-ups by text or label).
  std::optional<std::string> element_from(const std::string& script);
  bool click_element(const std::string& id);
  // Clears a field and types `text` into it with real key events.
  bool type_into(const std::string& id, const std::string& text);
  // Types `text` (UTF-8) as key presses into whatever has the focus, where
  // its caret is, without clearing or moving it first.
  bool type_keys(const std::string& text);
  // Clicks the first element matching `css` in the current context.
  bool click(const std::string& css);
  // A mouse click at (x, y) of the viewport, through pointer actions: unlike
  // an element click it goes to whatever is drawn there, also when one
  // element covers another.
  bool pointer_click_at(int x, int y);
  // Resizes the program's window (outer size, within its own minimum).
  bool set_window_size(int width, int height);

 private:
  enum class Launch { started, failed, inspector_port_taken };
  Launch start_once(const std::vector<std::string>& environment, const std::filesystem::path& log,
                    std::uintmax_t log_from, const std::string& binary);
  json::Value call(const std::string& path, const std::string& script, json::Value args);
  std::string session_url() const { return base_ + "/session/" + session_; }

  std::string base_;
  std::string session_;
  std::string error_;
  std::chrono::seconds lifetime_{900};
  std::optional<testing::ChildProcess> driver_;
};

}  // namespace kiv::e2e
