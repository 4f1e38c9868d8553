// The signed-in vendor session: its stored form in the credential store,
// the save, load, reconcile and rotation of it, and the who-am-I request.
// The store calls block: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "mail-ai/account/client.h"

namespace kiv::ai {

// The five texts of the session (updated_at lives only in the stored form).
struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  std::string device_id;
  std::string user_id;
  std::string email;

  bool operator==(const StoredSession&) const = default;
};

// "zeb-account-session:" + origin.
std::string stored_session_account(std::string_view origin);

// Compact JSON, members in order, updated_at last.
std::string write_stored_session(const StoredSession& session, std::uint64_t updated_at);
// An object (any order, user_id and email optional, others ignored, no
// repeats) or an array of six; none when unreadable.
std::optional<StoredSession> read_stored_session(std::string_view text);

std::expected<void, AiError> save_stored_session(const AccountClient& client,
                                                 const StoredSession& session);
std::optional<StoredSession> load_stored_session(const AccountClient& client);
StoredSession reconcile_stored_session(const AccountClient& client, const StoredSession& current);
// Where a rotation puts the session it formed (the caller's in-memory one),
// and whether the store holds it too.
using SessionKeeper = std::function<void(const StoredSession&, bool saved)>;

// The one rotation: reconciles, puts the new tokens in (when given), saves,
// hands the session to `keep` and returns what it saved. `keep` gets it also
// when the save fails: the service has retired the old refresh token, so
// the new pair is the only one that still works. That failure is written to
// standard error as "[mail-ai][account] rotated session not saved" and the
// save's error is returned.
std::expected<StoredSession, AiError> rotate_stored_session(const AccountClient& client,
                                                            const StoredSession& current,
                                                            const std::optional<TokenPair>& tokens,
                                                            const SessionKeeper& keep = {});

// GET "/api/v1/auth/me": one refresh after a rejection (rotated through
// `rotate_stored_session` into `keep`), the user id filled in (or a changed
// one refused) and the session saved.
platform::Task<std::expected<json::Value, AiError>> fetch_account_me(const AccountClient& client,
                                                                     StoredSession session,
                                                                     SessionKeeper keep = {});

}  // namespace kiv::ai
