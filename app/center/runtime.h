// The mail-center state the shell keeps as managed state "runtime": the
// pending sign-ins and the lock that orders every change of connections,
// accounts, cached answers and local drafts. It holds no HTTP client, token
// or session; those live in the credential store and the settings table.
//
// Lock order: `auth_flows`, then `center_lock`, then the store lock. Both
// locks here are asynchronous: a waiting task holds no worker thread, and
// the store lock is never held while waiting for either.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/async_fifo_lock.h"
#include "platform/async_runtime.h"

namespace kiv::center {

// One device-code sign-in that was started and not yet completed.
struct CenterAuthFlow {
  std::string origin;
  std::string device_code;
  std::string code_verifier;
  std::chrono::steady_clock::time_point expires_at;
};

// The table of pending sign-ins behind its own asynchronous lock. `now` is
// the monotonic clock the flows expire on (tests turn it forward).
class AuthFlowTable {
 public:
  using Flows = std::unordered_map<std::string, CenterAuthFlow>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Access to the table while the lock is held.
  class Access {
   public:
    Flows& operator*() const { return *flows_; }
    Flows* operator->() const { return flows_; }

   private:
    friend class AuthFlowTable;
    Access(app::AsyncFifoLock::Guard guard, Flows* flows)
        : guard_(std::move(guard)), flows_(flows) {}
    app::AsyncFifoLock::Guard guard_;
    Flows* flows_;
  };

  platform::Task<Access> lock();

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  app::AsyncFifoLock lock_;
  Flows flows_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

struct Runtime {
  AuthFlowTable auth_flows;
  app::AsyncFifoLock center_lock;
};

}  // namespace kiv::center
