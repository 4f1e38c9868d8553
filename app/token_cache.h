// The in-memory OAuth access-token cache of the application state, behind
// the "token lock". Keys are account ids, or "google-agent:" + account id
// for the Google AI tokens; entries live until replaced or removed. A
// holder that unwinds with an exception poisons the lock for good.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "app/poison_lock.h"
#include "mail-core/mail_error.h"

namespace kiv::app {

struct CachedAccessToken {
  std::string access_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

inline constexpr std::string_view kTokenLockPoisoned = "token lock";

using AccessTokenMap = std::map<std::string, CachedAccessToken, std::less<>>;

class AccessTokenCache : public PoisonLock<AccessTokenMap> {
 public:
  // Drops the entry if there is one; a poisoned lock is the internal error
  // "token lock".
  std::expected<void, mail::MailError> remove(std::string_view key) {
    auto guard = lock();
    if (!guard) return std::unexpected(mail::MailError::internal(std::string(kTokenLockPoisoned)));
    if (auto found = (*guard)->find(key); found != (*guard)->end()) (*guard)->erase(found);
    return {};
  }
};

}  // namespace kiv::app
