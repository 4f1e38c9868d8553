#include "app/accounts/google_ai.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/accounts/secrets.h"
#include "app/app_state.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
platform::Task<AsyncFifoLock::Guard> AsyncFifoLock::acquire() {
  // Resumes the waiting coroutine on its own executor once the lock is its.
  // Named before it is awaited (g++ 12 moves temporaries inside co_await
  // from the wrong address).
  auto initiation = [this](auto handler) {
    auto resume_on = boost::asio::get_associated_executor(handler);
    enqueue([handler = std::move(handler), resume_on]() mutable {
      boost::asio::post(resume_on, std::move(handler));
    });
  };
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(operation);
  co_return Guard(this);
}

std::size_t AsyncFifoLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncFifoLock::enqueue(std::move_only_function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    held_ = true;
  }
  resume();
}

void AsyncFifoLock::release() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter; it never looks free.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

AsyncFifoLock& google_ai_lock() {
  static AsyncFifoLock lock;
  return lock;
}

platform::Task<GoogleAiGuard> lock_google_ai() { return google_ai_lock().acquire(); }

platform::Task<std::expected<void, mail::MailError>> forget_google_ai_authorization(
    AppState& state, std::string account_id) {
  const std::string agent_key = std::string(kGoogleAgentPrefix) + account_id;
  {
    auto guard = state.store.lock();
    if (!guard) co_return std::unexpected(mail::MailError::internal("storage lock"));
    auto deleted = store::store_delete_setting(
        **guard, std::string(store::kGoogleAgentGrantPrefix) + account_id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  if (auto removed = state.access_token_cache.remove(agent_key); !removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  auto removing = state.secrets->remove(agent_key);
  auto result = co_await std::move(removing);
  if (!result) co_return std::unexpected(secret_store_mail_error(result.error()));
  co_return std::expected<void, mail::MailError>{};
}

platform::Task<std::expected<std::string, mail::MailError>> refresh_google_ai_token(
    AppState&, const mail::AccountConfig&) {
  co_return std::unexpected(mail::MailError::auth(std::string(mail::kGmailNotSupported)));
}

platform::Task<void> refresh_google_ai_tokens(AppState&) { co_return; }

}  // namespace kiv::app
