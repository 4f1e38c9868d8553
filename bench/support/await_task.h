// A coroutine of the program awaited from a bench's own thread.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "platform/async_runtime.h"

namespace kiv::bench {

// Runs `task` on the runtime's workers and waits for its value.
template <class T>
T await_on(platform::AsyncRuntime& runtime, platform::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto deliver = [](platform::Task<T> t,
                    std::shared_ptr<std::promise<T>> p) -> platform::Task<void> {
    T value = co_await std::move(t);
    p->set_value(std::move(value));
  };
  runtime.spawn(deliver(std::move(task), done));
  return future.get();
}

}  // namespace kiv::bench
