#include "platform/abortable_task.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

namespace kiv::platform {

struct AbortHandle::State {
  explicit State(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(std::move(executor))) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Emitted on the strand only: a signal is not safe across threads.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> ended{false};
};

void AbortHandle::abort() const {
  if (!state_ || state_->ended) return;
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->ended) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool AbortHandle::ended() const { return !state_ || state_->ended; }

AbortHandle spawn_abortable(AsyncRuntime& runtime, Task<void> task) {
  auto state = std::make_shared<AbortHandle::State>(runtime.executor());
  // An aborted task unwinds with Asio's "operation aborted" at the
  // suspension point it was cancelled at; that ends it like a return.
  auto finished = [state](std::exception_ptr) { state->ended = true; };
  boost::asio::co_spawn(state->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), finished));
  return AbortHandle(state);
}

}  // namespace kiv::platform
