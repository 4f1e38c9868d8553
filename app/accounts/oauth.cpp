/*
 * Supplies access tokens for OAuth mail accounts and the random values for a sign-in. A request is
 * answered from the shared token cache if it can be; otherwise the refresh token is read from the
 * credential store, posted to the provider, and the new token cached. The cache lock is taken and
 * released inside small helpers, so it is never held across an await. The sign-in helpers share no
 * state with the token path.
 */
#include "app/accounts/oauth.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the larger coroutines
// here as freed by a mismatched operator delete; the frame's new and delete
// are Asio's own pair, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "app/app_state.h"
#include "base/base64.h"
#include "base/digest.h"
#include "platform/random.h"

namespace kiv::app {
namespace {

using mail::MailError;
using TokenResult = std::expected<std::string, MailError>;

MailError token_lock_poisoned() { return MailError::internal(std::string(kTokenLockPoisoned)); }

// A copy of the account's token while it stays valid past the margin.
std::expected<std::optional<std::string>, MailError> cached_token(AppState& state,
                                                                  const std::string& account_id,
                                                                  std::uint64_t now) {
  auto cache = state.access_token_cache.lock();
  if (!cache) return std::unexpected(token_lock_poisoned());
  auto found = (*cache)->find(account_id);
  // With `now` at 1000 and a margin of 60, a token expiring at 1060 is already refused and one
  // expiring at 1061 is served. An expired entry stays in the map until a refresh overwrites it.
  if (found == (*cache)->end() || found->second.expires_at <= now + kAccessTokenMargin)
    return std::optional<std::string>();
  return std::optional<std::string>(found->second.access_token);
}

std::expected<void, MailError> keep_token(AppState& state, const std::string& account_id,
                                          const std::string& token, std::uint64_t expires_at) {
  auto cache = state.access_token_cache.lock();
  if (!cache) return std::unexpected(token_lock_poisoned());
  (**cache)[account_id] = CachedAccessToken{token, expires_at};
  return {};
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // becomes 0 instead.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::string random_url_safe_string(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  if (auto filled = platform::fill_random(bytes); !filled) {
    // Without the kernel's generator no value here would be secret; a
    // predictable verifier or state must never go out.
    std::fprintf(stderr, "random source failed: %s\n", filled.error().c_str());
    std::abort();
  }
  std::string out;
  out.reserve(length);
  // Each character is reached by exactly four byte values, so none is favoured. Byte 200, for
  // example, gives index 8, the letter "i".
  for (unsigned char b : bytes) out.push_back(kUrlSafeCharacters[b % 64]);
  return out;
}

std::string pkce_s256_challenge(std::string_view verifier) {
  const digest::Sha256 hash = digest::sha256(verifier);
  // The raw 32 digest bytes are encoded, not their hexadecimal text; a server recomputing the
  // challenge would not match the latter.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()),
                        base64::Alphabet::url, base64::Padding::without);
}

PkcePair new_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_url_safe_string(64);
  pair.challenge = pkce_s256_challenge(pair.verifier);
  pair.method = "S256";
  return pair;
}

// Both values are encoded because an "&" or "=" inside one would otherwise be read as the start of
// another field or value.
std::string refresh_token_form(std::string_view client_id, std::string_view refresh_token) {
  return "grant_type=refresh_token&client_id=" + mail::percent_encode(client_id) +
         "&refresh_token=" + mail::percent_encode(refresh_token);
}

platform::Task<TokenResult> refresh_access_token(std::string account_id,
                                                 mail::AccountConfig account,
                                                 const mail::OAuthTokenTransport& transport,
                                                 std::uint64_t now, AppState& state) {
  // The cache is asked before the account is checked, so a hit returns without looking at the
  // authentication method or the credential store.
  auto cached = cached_token(state, account_id, now);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) co_return std::move(**cached);
  if (account.authMethod != mail::AuthMethod::oAuth2)
    co_return std::unexpected(MailError::invalid_argument("not an oauth account"));
  if (!account.oauth) co_return std::unexpected(MailError::auth("missing oauth client_id"));
  // The endpoint is fixed by the provider before the secret is read, so an
  // unknown provider never gets a request.
  auto settings = mail::oauth_provider_settings(account.oauth->provider, account.oauth->clientId);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  auto reading = state.secrets->get(account_id);
  auto secret = co_await std::move(reading);
  if (!secret) co_return std::unexpected(secret_store_mail_error(secret.error()));

  // The job owns copies of the URL and the form body but holds the transport only by pointer, so
  // the caller must keep the transport alive until this task finishes.
  auto job = [transport = &transport, url = settings->token_url,
              body =
                  refresh_token_form(account.oauth->clientId,
                                     *secret)]() -> std::expected<mail::TokenResponse, MailError> {
    try {
      auto answer = transport->request_oauth_token(url, body);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return mail::parse_token_response(*answer);
    } catch (const std::exception& e) {
      return std::unexpected(MailError::internal(std::string("join: ") + e.what()));
    }
  };
  auto refreshing = state.imap->runtime().blocking(std::move(job));
  auto tokens = co_await std::move(refreshing);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));

  // Expiry counts from the `now` taken before the request, so time spent on the network makes the
  // token lapse early, not late. With `now` at 1000 and a lifetime of 3600 it expires at 4600 and
  // is served up to 4539. If the cache lock is poisoned, the new token is not returned either.
  if (auto kept = keep_token(state, account_id, tokens->access_token, now + tokens->expires_in);
      !kept)
    co_return std::unexpected(std::move(kept.error()));
  co_return tokens->access_token;
}

platform::Task<TokenResult> oauth_access_token(AppState& state, mail::AccountConfig account) {
  std::uint64_t now = unix_now();
  // Held in this coroutine's frame across the await below, which keeps the pointer inside the
  // refresh job valid.
  auto transport = std::make_shared<mail::HttpsTokenTransport>(account.useProxy);
  // Copied out first: the call below also moves `account`, and the order in which arguments are
  // evaluated is not fixed.
  std::string id = account.id;
  auto token =
      co_await refresh_access_token(std::move(id), std::move(account), *transport, now, state);
  co_return token;
}

std::expected<void, MailError> forget_access_token(AppState& state, std::string_view account_id) {
  // Removes only the entry keyed by the plain account id; a "google-agent:" entry for the same
  // account stays.
  return state.access_token_cache.remove(account_id);
}

}  // namespace kiv::app

#pragma GCC diagnostic pop
