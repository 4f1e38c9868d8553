// The channels of one dictation: the stop channel from the owner to the
// capture thread (blocking waits with deadlines), and one-shot channels whose
// receivers coroutines await without holding a thread.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async_runtime.h"

namespace kiv::ai::voice {

struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t queued = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

// A sending end; the channel closes when the last copy goes.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopState> state);
  StopSender(const StopSender& other);
  StopSender(StopSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StopSender& operator=(StopSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StopSender() { release(); }

  // Queues one stop request; false when the receiver is gone.
  bool send();
  void release();

 private:
  std::shared_ptr<StopState> state_;
};

enum class StopEvent : std::uint8_t { stop, closed, timeout };

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  StopReceiver(StopReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StopReceiver& operator=(StopReceiver&&) = delete;
  ~StopReceiver() { release(); }

  // A queued request first, then a closed channel; `timeout` when neither.
  StopEvent poll();
  StopEvent wait_for(std::chrono::steady_clock::duration limit);
  void release();

 private:
  StopEvent take_locked();
  std::shared_ptr<StopState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // The suspended receiver: resumed with the value, or with nothing when
  // the sender went without one or the wait was cancelled.
  std::move_only_function<void(std::optional<T>)> waiter;
  std::condition_variable changed;  // for blocking waits
};

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; false (and the value dropped) when the receiver is
  // gone. The sender is spent either way.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    if (auto waiter = std::exchange(state->waiter, nullptr)) {
      lock.unlock();
      waiter(std::move(value));
      return true;
    }
    state->value = std::move(value);
    state->changed.notify_all();
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

  // Goes without a value: the receiver completes with nothing.
  void close() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->changed.notify_all();
    if (auto waiter = std::exchange(state->waiter, nullptr)) {
      lock.unlock();
      waiter(std::nullopt);
    }
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Whether the sender has delivered or gone.
  bool is_complete() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->sender_gone;
  }

  // The value, or nothing when the sender went without one. Resumes on the
  // awaiting coroutine's executor; a cancelled wait (for example the losing
  // side of `||`) completes with nothing and leaves the channel as it was.
  platform::Task<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto initiation = [state](auto handler) {
      auto resume_on = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(state->mutex);
      if (state->value || state->sender_gone) {
        std::optional<T> ready = std::exchange(state->value, std::nullopt);
        lock.unlock();
        boost::asio::post(resume_on,
                          [handler = std::move(handler), ready = std::move(ready)]() mutable {
                            std::move(handler)(std::move(ready));
                          });
        return;
      }
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<OneShotState<T>>(state)](boost::asio::cancellation_type) {
          auto s = weak.lock();
          if (!s) return;
          std::unique_lock l(s->mutex);
          if (auto waiter = std::exchange(s->waiter, nullptr)) {
            l.unlock();
            waiter(std::nullopt);
          }
        });
      }
      state->waiter = [handler = std::move(handler), resume_on](std::optional<T> value) mutable {
        boost::asio::post(resume_on,
                          [handler = std::move(handler), value = std::move(value)]() mutable {
                            std::move(handler)(std::move(value));
                          });
      };
    };
    auto operation =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
            std::move(initiation), boost::asio::use_awaitable);
    co_return co_await std::move(operation);
  }

  // A thread's wait; nothing after `limit` or when the sender went.
  std::optional<T> wait_for(std::chrono::steady_clock::duration limit) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit,
                             [&] { return state_->value.has_value() || state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

  void release() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->value.reset();
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kiv::ai::voice
