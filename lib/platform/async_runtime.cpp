/*
 * Sizes the worker pool, offers a coroutine timer and takes both pools down in a fixed order.
 */
#include "platform/async_runtime.h"

#include <algorithm>
#include <thread>

namespace kiv::platform {
namespace {

std::size_t worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  // hardware_concurrency may return 0 when the count is unknown; that and a single core both give
  // 2.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

AsyncRuntime::AsyncRuntime() : AsyncRuntime(Options{}) {}

AsyncRuntime::AsyncRuntime(Options options)
    : workers_(worker_count(options.workers)), blocking_(options.blocking) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

Task<void> AsyncRuntime::sleep_for(std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void AsyncRuntime::shutdown() {
  if (!stopped_) {
    stopped_ = true;
    // Blocking jobs finish while the workers still run, because each one posts its waiting
    // coroutine back to an executor.
    blocking_.shutdown();
    workers_.stop();
    workers_.join();
    ended_.store(true, std::memory_order_release);
  }
  workers_.end_pending_work();
}

}  // namespace kiv::platform
