// The pause the sync pass takes between its looks for a sent copy, a
// member of the application state so that test tools can make it instant.
#pragma once

#include <chrono>
#include <functional>

#include "platform/async_runtime.h"

namespace kiv::app::sync {

// Waits between looks for a pending copy; tests make it instant.
using Sleeper = std::function<platform::Task<void>(std::chrono::milliseconds)>;

inline Sleeper runtime_sleeper() {
  return [](std::chrono::milliseconds wait) -> platform::Task<void> {
    return platform::AsyncRuntime::sleep_for(wait);
  };
}

}  // namespace kiv::app::sync
