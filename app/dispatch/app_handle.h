// The application handle as command bodies see it: event emission and the
// shell services they call. The desktop shell and the headless test shell
// implement it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace kiv::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with `payload` to the web UI; callable from any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;

  // Hands a URL to the system's default handler for its scheme; the error
  // is the opener's text.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace kiv::app
