#include "mail-ai/account/account_state.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>
#include <utility>

namespace kiv::ai {

SessionKeeper keeper(const std::shared_ptr<AccountState>& state) {
  return [state](const StoredSession& session, bool saved) {
    if (saved) {
      state->set_session(session);
    } else {
      state->keep_unsaved_session(session);
    }
  };
}

namespace {

// What the core host's thread waits for: the refresh's tokens, given once.
// The task that gives them owns it alone; dropped before it gave them (the
// runtime has stopped, at the end of the program) it gives a failure as it
// goes, so the waiting thread always hears an end. A broken promise would
// throw on that thread instead, which ends the process.
class RefreshAnswer {
 public:
  using Tokens = std::expected<TokenPair, AiError>;
  RefreshAnswer() = default;
  RefreshAnswer(const RefreshAnswer&) = delete;
  RefreshAnswer& operator=(const RefreshAnswer&) = delete;
  ~RefreshAnswer() { give(std::unexpected(ai_error_new("CANCELLED", "the refresh was dropped"))); }

  std::future<Tokens> future() { return promise_.get_future(); }
  void give(Tokens tokens) {
    if (std::exchange(given_, true)) return;
    promise_.set_value(std::move(tokens));
  }

 private:
  std::promise<Tokens> promise_;
  bool given_ = false;
};

// The refresh the core host waits for, run on the shared runtime.
platform::Task<void> refresh_for_core(std::shared_ptr<AccountState> state,
                                      std::string refresh_token,
                                      std::unique_ptr<RefreshAnswer> done) {
  auto tokens = co_await refresh_account_tokens(state->client, *state->single_attempt,
                                                std::move(refresh_token));
  done->give(std::move(tokens));
}

class SessionCredentialSource final : public ManagedCredentialSource {
 public:
  explicit SessionCredentialSource(std::shared_ptr<AccountState> state)
      : state_(std::move(state)) {}

  std::expected<std::string, std::string> get_managed_access_token() override {
    auto session = state_->session_copy();
    if (!session) return std::unexpected(std::string("login revoked"));
    return session->access_token;
  }

  std::expected<std::string, std::string> refresh_managed_credentials(
      const std::string& rejected) override {
    // The core host's own thread: blocking here holds no worker.
    auto guard = state_->account_lock.acquire_blocking();
    auto copy = state_->session_copy();
    if (!copy) return std::unexpected(std::string("login revoked"));
    if (copy->access_token != rejected) return copy->access_token;

    auto done = std::make_unique<RefreshAnswer>();
    auto answer = done->future();
    state_->runtime->spawn(refresh_for_core(state_, copy->refresh_token, std::move(done)));
    auto tokens = answer.get();
    if (!tokens) return std::unexpected(std::string("managed authorization refresh failed"));

    // A session that changed meanwhile keeps its own tokens.
    auto now = state_->session_copy();
    if (!now) return std::unexpected(std::string("login revoked"));
    if (now->device_id != copy->device_id || now->refresh_token != copy->refresh_token) {
      return now->access_token;
    }
    // The new pair goes into memory even when it cannot be saved.
    auto rotated = rotate_stored_session(state_->client, *copy, *tokens, keeper(state_));
    if (!rotated) return std::unexpected(std::string("cannot save rotated managed credentials"));
    return rotated->access_token;
  }

 private:
  std::shared_ptr<AccountState> state_;
};

}  // namespace

std::optional<StoredSession> AccountState::session_copy() {
  std::lock_guard lock(session_mutex);
  return session;
}

void AccountState::set_session(std::optional<StoredSession> value) {
  std::lock_guard lock(session_mutex);
  session = std::move(value);
  session_unsaved = false;
}

void AccountState::keep_unsaved_session(StoredSession value) {
  std::lock_guard lock(session_mutex);
  session = std::move(value);
  session_unsaved = true;
}

bool AccountState::session_is_unsaved() {
  std::lock_guard lock(session_mutex);
  return session_unsaved;
}

void AccountState::cancel_pending_sign_in() {
  std::lock_guard lock(sign_in_mutex);
  if (pending) pending->cancelled->store(true);
}

void AccountState::clear_pending_sign_in() {
  std::lock_guard lock(sign_in_mutex);
  pending.reset();
}

std::shared_ptr<ManagedCredentialSource> session_credential_source(
    std::shared_ptr<AccountState> state) {
  return std::make_shared<SessionCredentialSource>(std::move(state));
}

}  // namespace kiv::ai
