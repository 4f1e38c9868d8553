#include "app/dispatch/invocation.h"

#include "app/redact.h"

namespace kiv::app {

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, "command dropped without an answer");
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (sink_) answer(false, "command dropped without an answer");
}

void ReplyHandle::answer(bool resolved, std::string text) {
  if (!sink_) return;  // answered already: a second answer is dropped
  auto sink = std::move(sink_);
  sink_ = nullptr;
  // A rejection can echo what the caller sent (an argument in the wrong
  // slot, a key among them): it passes the redactor like every error text.
  sink(resolved, resolved ? std::move(text) : redact_error_text(text));
}

}  // namespace kiv::app
