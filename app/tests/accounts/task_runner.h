// Runs a command body's coroutine on a real async runtime and waits for its
// envelope, bounded in time.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app::testing {

inline platform::Task<void> deliver(platform::Task<Envelope> task,
                                    std::shared_ptr<std::promise<Envelope>> done) {
  Envelope envelope = co_await std::move(task);
  done->set_value(std::move(envelope));
}

// Started at once; `get` waits up to `limit`.
class Running {
 public:
  Running(platform::AsyncRuntime& runtime, platform::Task<Envelope> task)
      : done_(std::make_shared<std::promise<Envelope>>()), future_(done_->get_future()) {
    runtime.spawn(deliver(std::move(task), done_));
  }
  bool finished_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  std::optional<Envelope> get(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!finished_within(limit)) return std::nullopt;
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Envelope>> done_;
  std::future<Envelope> future_;
};

}  // namespace kiv::app::testing
