// The provider exchanges of one core connection that failed before any
// byte of them reached the provider, by the core's idempotency key. The
// core hears of such a failure only as an unconfirmed request; the host
// uses this to tell the user what happened (nothing was sent).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::ai {

enum class UnsentCause {
  unreachable,  // refused, name lookup, no route, proxy
  tls,          // the handshake failed or the certificate is not trusted
  timeout,      // the connection was not made in time
};

class UnsentExchanges {
 public:
  void note(std::string key, UnsentCause cause) {
    std::lock_guard lock(mutex_);
    causes_.insert_or_assign(std::move(key), cause);
  }
  std::optional<UnsentCause> find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = causes_.find(key);
    if (found == causes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, UnsentCause, std::less<>> causes_;
};

}  // namespace kiv::ai
