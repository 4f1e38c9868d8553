/*
 * Carries requests to the managed service under the signed-in user's session. `managed_get` and
 * `managed_post` both run through `managed_exchange`, which sends once and, if the answer is
 * unauthorized, refreshes the session and sends once more. The refreshed session is stored through
 * the account before the second send uses it. Sign-in and refresh failures come back as service
 * errors, so callers handle them like other refusals.
 */
#include "mail-ai/managed/transport.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

namespace kiv::ai::managed {
namespace {

// One send of the exchange: a GET, or the POST of `body`.
platform::Task<ManagedAnswer> send_once(const ManagedClient& client, const std::string& url,
                                        const StoredSession& session, const json::Value* body,
                                        const std::optional<std::string>& key,
                                        const std::vector<std::string>& reviews,
                                        const std::atomic<bool>* cancel) {
  // A null `body` is what selects GET; the key, the reviews and the cancel flag play no part in
  // that case.
  if (!body) {
    co_return co_await client.transport->get_request(
        url, managed_auth_headers(session.access_token, std::nullopt));
  }
  co_return co_await client.transport->request(
      url, managed_upload_headers(session.access_token, key, reviews), *body, cancel);
}

// At most two sends are made. The second repeats the same body, key and reviews with only the
// access token changed, so a retried POST carries the idempotency key of the first.
platform::Task<ManagedAnswer> managed_exchange(const ManagedClient& client, std::string path,
                                               const json::Value* body,
                                               std::optional<std::string> key,
                                               std::vector<std::string> reviews,
                                               const std::atomic<bool>* cancel) {
  auto session = current_managed_session(client);
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::string url = client.origin + path;
  auto first = co_await send_once(client, url, *session, body, key, reviews, cancel);
  // A success and every failure other than unauthorized are returned as they are; a new token
  // would not change those.
  if (first || first.error().kind != TransportError::Kind::unauthorized) co_return first;
  auto refreshed = co_await refresh_managed_session(client, std::move(*session));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return map_repeated_unauthorized(
      co_await send_once(client, url, *refreshed, body, key, reviews, cancel));
}

}  // namespace

// Paths are appended straight to the origin and bring their own leading slash, so "host//" is cut
// to "host". An origin made only of slashes becomes empty.
std::string trim_origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

ManagedClient new_managed_client(const std::shared_ptr<AccountState>& account) {
  return ManagedClient{trim_origin(account->client.origin), account->client.transport, account};
}

std::expected<StoredSession, TransportError> current_managed_session(const ManagedClient& client) {
  auto session = client.account->session_copy();
  if (!session) {
    return std::unexpected(
        TransportError::service("AUTH_INVALID_TOKEN", std::string(kNotSignedInMessage)));
  }
  return std::move(*session);
}

HeaderList managed_auth_headers(std::string_view access_token,
                                const std::optional<std::string>& idempotency_key) {
  HeaderList headers;
  headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  if (idempotency_key) headers.emplace_back("Idempotency-Key", *idempotency_key);
  return headers;
}

// The review ids share one header, joined by commas without spaces: "a" and "b" give "a,b". With
// no reviews the header is still sent, with an empty value.
HeaderList managed_upload_headers(std::string_view access_token,
                                  const std::optional<std::string>& idempotency_key,
                                  const std::vector<std::string>& reviews) {
  HeaderList headers = managed_auth_headers(access_token, idempotency_key);
  std::string joined;
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += reviews[i];
  }
  headers.emplace_back("X-KIV-Mail-Data-Reviews", std::move(joined));
  return headers;
}

platform::Task<ManagedAnswer> managed_get(const ManagedClient& client, std::string path) {
  co_return co_await managed_exchange(client, std::move(path), nullptr, std::nullopt, {}, nullptr);
}

platform::Task<ManagedAnswer> managed_post(const ManagedClient& client, std::string path,
                                           json::Value body,
                                           std::optional<std::string> idempotency_key,
                                           std::vector<std::string> reviews,
                                           const std::atomic<bool>* cancel) {
  // `&body` points into this coroutine's own frame. Awaiting here, instead of handing the inner
  // task back, keeps that frame alive until both sends are over.
  co_return co_await managed_exchange(client, std::move(path), &body, std::move(idempotency_key),
                                      std::move(reviews), cancel);
}

platform::Task<std::expected<StoredSession, TransportError>> refresh_managed_session(
    const ManagedClient& client, StoredSession old) {
  std::shared_ptr<AccountState> account = client.account;
  // The refresh token is read from `old` here, before `old` is moved into the closure below.
  auto tokens =
      co_await refresh_account_tokens(account->client, *client.transport, old.refresh_token);
  if (!tokens) {
    co_return std::unexpected(
        TransportError::service(std::move(tokens.error().code), std::move(tokens.error().message)));
  }
  // The closure owns the old session, the new tokens and a share of the account, so it depends on
  // nothing in this frame while it runs through `blocking`.
  auto rotate = [account, old = std::move(old), pair = std::move(*tokens)] {
    return rotate_stored_session(account->client, old, pair, keeper(account));
  };
  auto rotated = co_await client.transport->runtime().blocking(std::move(rotate));
  if (!rotated) {
    // Reported as a service error and not as unauthorized. Even though new tokens were received,
    // the second send does not take place unless the rotation succeeded.
    co_return std::unexpected(TransportError::service(std::move(rotated.error().code),
                                                      std::move(rotated.error().message)));
  }
  co_return std::move(*rotated);
}

// Applied to the second send only. A fresh token that is refused as well means that the session is
// over, so the bare unauthorized kind becomes a service error with the session-expired text; other
// outcomes pass unchanged.
ManagedAnswer map_repeated_unauthorized(ManagedAnswer outcome) {
  if (!outcome && outcome.error().kind == TransportError::Kind::unauthorized) {
    return std::unexpected(
        TransportError::service("AUTH_INVALID_TOKEN", std::string(kSessionExpiredMessage)));
  }
  return outcome;
}

}  // namespace kiv::ai::managed
