/*
 * Reads or changes the account's translation switch over the network and keeps the last answer in
 * the credential store for offline reads. sync_translation_preference sends the request, lets
 * renew_translation_session refresh a rejected session once, and has read_translation_answer turn
 * the reply into a bool or an error code. That code then decides whether the cache is written,
 * read or removed. The sync lock is taken before the account lock, and cache work runs under both,
 * after a check that the session is still the one used.
 */
#include "mail-ai/assist/translation_preference.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/json.h"
#include "mail-ai/account/account_state.h"
#include "mail-ai/account/client.h"
#include "mail-ai/account/session.h"
#include "mail-ai/settings/core_calls.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kTranslationTag = "translation";
constexpr std::string_view kCachedOn = "on";
constexpr std::string_view kCachedOff = "off";

using PreferenceOutcome = std::expected<TranslationPreference, AiError>;
using TranslationAnswer = std::expected<std::string, TransportError>;

// A rejection can arrive as its own kind or as a plain status: 401 and 403 lead to a refresh, 500
// does not.
bool translation_rejected(const TransportError& error) {
  return error.kind == TransportError::Kind::unauthorized ||
         (error.kind == TransportError::Kind::status &&
          (error.status == 401 || error.status == 403));
}

// The same sign-in: a profile read may fill in the user id meanwhile.
bool same_translation_session(const std::optional<StoredSession>& now, const StoredSession& used) {
  // An empty user id on either side counts as a match, so "" and "u1" are the same sign-in while
  // "u1" and "u2" are not. Device id and email must be equal in every case.
  return now && now->device_id == used.device_id && now->email == used.email &&
         (now->user_id.empty() || used.user_id.empty() || now->user_id == used.user_id);
}

// Without a desired value this is a plain read; with one, the value is sent as "enabled" in a JSON
// body. Address and token are taken by value so that they live in the coroutine frame across the
// await.
platform::Task<TranslationAnswer> send_translation_request(const AccountClient& client,
                                                           std::string url,
                                                           std::string access_token,
                                                           std::optional<bool> desired) {
  HeaderList headers = build_account_auth_headers(access_token);
  if (!desired) {
    TranslationAnswer got =
        co_await client.transport->get_request(std::move(url), std::move(headers));
    co_return got;
  }
  json::Value body = json::Value::object();
  body["enabled"] = *desired;
  TranslationAnswer posted =
      co_await client.transport->request(std::move(url), std::move(headers), std::move(body));
  co_return posted;
}

// The one refresh after a rejection, under the account lock that every
// refresh and the sign-out take: a session signed out or replaced
// meanwhile is not refreshed, and one another caller rotated already is
// used as it is.
platform::Task<std::expected<StoredSession, AiError>> renew_translation_session(
    std::shared_ptr<AccountState> state, StoredSession used) {
  auto guard = co_await state->account_lock.acquire();
  // The session is read again once the lock is held, since it may have changed while this call
  // waited.
  std::optional<StoredSession> now = state->session_copy();
  if (!same_translation_session(now, used)) {
    co_return std::unexpected(ai_error_new("NEEDS_REAUTH", kSignInFirst));
  }
  // The sign-in is the same but the token differs, so another caller has already rotated it.
  // Refreshing again would be a needless second rotation.
  if (now->access_token != used.access_token) co_return std::move(*now);
  auto tokens =
      co_await refresh_account_tokens(state->client, *state->client.transport, now->refresh_token);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  const AccountClient* client = &state->client;
  // The session and token pair are copied into the closure. The bare client pointer stays valid
  // because this coroutine holds the shared state until the blocking call is done.
  auto rotate = [client, current = *now, pair = *tokens, keep = keeper(state)] {
    return rotate_stored_session(*client, current, pair, keep);
  };
  auto rotated = co_await state->runtime->blocking(std::move(rotate));
  if (!rotated) co_return std::unexpected(std::move(rotated.error()));
  co_return std::move(*rotated);
}

// Timeouts and network failures become TRANSLATION_OFFLINE, the code by which the caller falls
// back to the cache. A service error keeps its own code and message.
std::expected<bool, AiError> read_translation_answer(const TranslationAnswer& answer) {
  if (!answer) {
    const TransportError& error = answer.error();
    using Kind = TransportError::Kind;
    if (error.kind == Kind::timeout || error.kind == Kind::network) {
      log_account_error(kTranslationTag, error);
      return std::unexpected(ai_error_new("TRANSLATION_OFFLINE", kTranslationOffline));
    }
    if (error.kind == Kind::service)
      return std::unexpected(ai_error_new(error.code, error.message));
    return std::unexpected(account_error_code(kTranslationTag, error));
  }
  auto data = parse_account_response(kTranslationSettingsPath, *answer);
  if (!data) return std::unexpected(std::move(data.error()));
  const json::Value* enabled = json::find_member(*data, "enabled");
  // The value must be a JSON boolean; 1 or "true" is a protocol error and is not converted.
  if (!enabled || !enabled->is_boolean()) {
    return std::unexpected(ai_error_new("PROTOCOL_ERROR", kTranslationMissingEnabled));
  }
  return enabled->get<bool>();
}

// A read without a session is a valid answer with all fields false, but a change cannot be carried
// out and asks for sign-in.
PreferenceOutcome signed_out_answer(std::optional<bool> desired) {
  if (!desired) return TranslationPreference{};
  return std::unexpected(ai_error_new("NEEDS_REAUTH", kSignInFirst));
}

}  // namespace

json::Value translation_preference_to_json(const TranslationPreference& preference) {
  json::Value v = json::Value::object();
  v["available"] = preference.available;
  v["enabled"] = preference.enabled;
  v["online"] = preference.online;
  return v;
}

std::string translation_cache_entry(std::string_view origin, std::string_view device_id) {
  return "translation-preference:" + std::string(origin) + ":" + std::string(device_id);
}

platform::Task<PreferenceOutcome> sync_translation_preference(std::shared_ptr<AccountState> state,
                                                              platform::AsyncFifoLock& sync_lock,
                                                              std::optional<bool> desired) {
  // Held until the function returns, so a read and a change cannot interleave between request and
  // cache update.
  auto sync_guard = co_await sync_lock.acquire();
  std::optional<StoredSession> session = state->session_copy();
  if (!session) co_return signed_out_answer(desired);

  const AccountClient& client = state->client;
  const std::string entry = translation_cache_entry(client.origin, session->device_id);
  const std::string url = client.origin + std::string(kTranslationSettingsPath);
  TranslationAnswer answer =
      co_await send_translation_request(client, url, session->access_token, desired);

  // The initial false is a placeholder that each branch below overwrites.
  std::expected<bool, AiError> outcome = false;
  if (!answer && translation_rejected(answer.error())) {
    auto renewed = co_await renew_translation_session(state, *session);
    if (renewed) {
      // The renewed session replaces the old one for the retry and for the later sign-in check. A
      // second rejection is not refreshed again; it goes through the normal error mapping.
      session = std::move(*renewed);
      answer = co_await send_translation_request(client, url, session->access_token, desired);
      outcome = read_translation_answer(answer);
    } else {
      outcome = std::unexpected(std::move(renewed.error()));
    }
  } else {
    outcome = read_translation_answer(answer);
  }

  // The cache is touched only while the session the request used is still
  // the signed-in one; the sign-out waits for the account lock meanwhile.
  auto account_guard = co_await state->account_lock.acquire();
  // Renewal has released the account lock by the time it returned, so taking it again here does
  // not wait on itself.
  if (!same_translation_session(state->session_copy(), *session))
    co_return signed_out_answer(desired);
  const SecretPort* secrets = client.secrets.get();

  if (outcome) {
    const bool enabled = *outcome;
    auto remember = [secrets, entry, enabled] {
      // A cache that cannot be written only costs the offline answer.
      (void)secrets->set(entry, enabled ? kCachedOn : kCachedOff);
      return 0;
    };
    co_await state->runtime->blocking(std::move(remember));
    co_return TranslationPreference{true, enabled, true};
  }

  const AiError& error = outcome.error();
  // Only a read may be answered from the cache. A change that did not reach the service returns
  // the error, because the cached value says nothing about it.
  if (error.code == "TRANSLATION_OFFLINE" && !desired) {
    auto recall = [secrets, entry] {
      auto cached = secrets->get(entry);
      // A missing entry, a store failure or any value other than "on" reads as off.
      return cached && *cached && **cached == kCachedOn;
    };
    const bool enabled = co_await state->runtime->blocking(std::move(recall));
    co_return TranslationPreference{true, enabled, false};
  }
  // Once the session is refused, the cached answer is removed so that a later offline read does
  // not repeat it. A read then answers as unavailable, while a change still returns the error.
  if (error.code == "AUTH_INVALID_TOKEN" || error.code == "NEEDS_REAUTH") {
    auto forget = [secrets, entry] {
      (void)secrets->remove(entry);
      return 0;
    };
    co_await state->runtime->blocking(std::move(forget));
    if (!desired) co_return TranslationPreference{};
  }
  co_return std::unexpected(error);
}

}  // namespace kiv::ai
