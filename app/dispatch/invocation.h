// One call of a named command as the shell hands it to the dispatcher: the
// name, the arguments and the handle that answers the caller exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"

namespace kiv::app {

// A JSON object, or the raw bytes the IPC channel can carry instead.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

// Resolve with JSON text or reject with a plain text, once; the rejection
// text is redacted on the way out. A handle dropped without an answer
// rejects, so no caller waits forever.
class ReplyHandle {
 public:
  using Sink = std::move_only_function<void(bool resolved, std::string text)>;

  ReplyHandle() = default;
  explicit ReplyHandle(Sink sink) : sink_(std::move(sink)) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&& other) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string text) { answer(false, std::move(text)); }
  bool answered() const { return !sink_; }

 private:
  void answer(bool resolved, std::string text);
  Sink sink_;
};

struct Invocation {
  std::string command;
  Payload args;
  ReplyHandle reply;
};

}  // namespace kiv::app
