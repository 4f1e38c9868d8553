/*
 * Carries stop requests as a count in a shared, mutex-guarded state, beside the number of live
 * senders. Sending or dropping the last sender wakes a blocked receiver, which then takes one
 * request or learns that the channel is closed. Once the receiver is released, sends fail and
 * queued requests are discarded.
 */
#include "mail-ai/managed/voice/channels.h"

namespace kiv::ai::voice {

StopSender::StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

StopSender::StopSender(const StopSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

bool StopSender::send() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  ++state_->queued;
  state_->changed.notify_all();
  return true;
}

void StopSender::release() {
  // Emptying the member first makes a second release a no-op. The local share is declared before
  // the lock, so the mutex outlives its unlocking.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // The last sender wakes the receiver's wait: the channel is closed.
  if (--state->senders == 0) state->changed.notify_all();
}

StopEvent StopReceiver::take_locked() {
  // Requests go before closure, so one sent just before the last sender went is still delivered.
  if (state_->queued > 0) {
    --state_->queued;
    return StopEvent::stop;
  }
  if (state_->senders == 0) return StopEvent::closed;
  return StopEvent::timeout;
}

StopEvent StopReceiver::poll() {
  if (!state_) return StopEvent::closed;
  std::lock_guard lock(state_->mutex);
  return take_locked();
}

StopEvent StopReceiver::wait_for(std::chrono::steady_clock::duration limit) {
  if (!state_) return StopEvent::closed;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->queued > 0 || state_->senders == 0; });
  return take_locked();
}

void StopReceiver::release() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->receiver_alive = false;
  state->queued = 0;
}

std::pair<StopSender, StopReceiver> make_stop_channel() {
  auto state = std::make_shared<StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace kiv::ai::voice
