// The asynchronous FIFO lock of the program lives in lib/platform, where
// the AI back end's account lock shares it.
#pragma once

#include "platform/async_fifo_lock.h"

namespace kiv::app {

using AsyncFifoLock = platform::AsyncFifoLock;

}  // namespace kiv::app
