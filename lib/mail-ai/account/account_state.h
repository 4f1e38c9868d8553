// The vendor account's state that the account operations share with their
// background tasks and with every managed credential source: the signed-in
// session behind its lock, the sign-in slot, the account operation lock,
// the poller's pauses and the activity throttle. Made once with the AI back
// end and shared (shared_ptr) with every task that outlives a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/account/client.h"
#include "mail-ai/account/session.h"
#include "mail-ai/account/transport.h"
#include "mail-ai/corehost/config.h"
#include "platform/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

struct PendingSignIn {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t deadline = 0;
};

// What the account operations share with their background tasks and with
// every managed credential source.
struct AccountState {
  AccountClient client;
  std::shared_ptr<const AiHttpTransport> single_attempt;
  platform::AsyncRuntime* runtime = nullptr;
  // login_url and portal_url may be http on a loopback host (test origins).
  bool allow_loopback_http = false;

  // The session lock: held only to copy or replace.
  std::mutex session_mutex;
  std::optional<StoredSession> session;
  // The session in memory is newer than the stored one: a rotation whose
  // save failed. Reconciling with the store would bring back retired tokens.
  bool session_unsaved = false;
  // Serialises the exchange, profile, sign-out and every refresh; awaited
  // by coroutines, blocked on by the core host's thread, tried by the
  // activity report.
  platform::AsyncFifoLock account_lock;
  // The sign-in lock and its slot.
  std::mutex sign_in_mutex;
  std::optional<PendingSignIn> pending;

  // The poller's pauses; the runtime's timer unless a test counts them.
  Sleeper poll_sleep;
  std::function<std::optional<std::string>()> hostname;

  // The activity throttle on the monotonic clock.
  std::mutex throttle_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::chrono::milliseconds activity_limit{3000};
  // Report tasks started and ended, so that a test can tell when every
  // report it caused has done all it will do.
  std::atomic<std::uint32_t> activity_reports_started{0};
  std::atomic<std::uint32_t> activity_reports_ended{0};

  std::optional<StoredSession> session_copy();
  // Replaces the session with one the store holds (or none).
  void set_session(std::optional<StoredSession> value);
  // Replaces it with one the store could not take.
  void keep_unsaved_session(StoredSession value);
  bool session_is_unsaved();
  void cancel_pending_sign_in();
  void clear_pending_sign_in();
};

// Puts a rotated session into the in-memory one, noting whether it is saved.
SessionKeeper keeper(const std::shared_ptr<AccountState>& state);

// The signed-in session's tokens for the core host: the one in memory, and
// a refresh under the account lock whose rotated pair is kept.
std::shared_ptr<ManagedCredentialSource> session_credential_source(
    std::shared_ptr<AccountState> state);

}  // namespace kiv::ai
