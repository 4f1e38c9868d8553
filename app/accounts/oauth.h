// The random values of a Google sign-in: the PKCE verifier with its S256
// challenge, and the state, both drawn from the system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/oauth.h"
#include "mail-core/oauth_token.h"
#include "platform/async_runtime.h"

namespace kiv::app {

using mail::PkcePair;

// Index 0 to 63; every character is unreserved in URLs and form bodies.
inline constexpr std::string_view kUrlSafeCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

// `length` characters, each one random byte modulo 64 (uniform, as the set
// has exactly 64 characters).
std::string random_url_safe_string(std::size_t length);

// A 64-character verifier, its 43-character challenge (unpadded Base64url
// of SHA-256) and the method "S256".
PkcePair new_pkce_pair();

// The challenge of a verifier.
std::string pkce_s256_challenge(std::string_view verifier);

// OAuth access tokens of mail accounts: served from the application
// state's cache while they stay valid for more than a minute, otherwise
// refreshed at the account provider's token endpoint with the refresh token
// kept in the credential store. Nothing here logs a token or a secret.
struct AppState;

// A cached token is served while it expires more than this after now.
inline constexpr std::uint64_t kAccessTokenMargin = 60;

// "grant_type=refresh_token&client_id=…&refresh_token=…", both values
// percent-encoded.
std::string refresh_token_form(std::string_view client_id, std::string_view refresh_token);

// The cached token, else a refresh through `transport` posted only to the
// token endpoint of the account's OAuth provider; `now` is Unix seconds.
platform::Task<std::expected<std::string, mail::MailError>> refresh_access_token(
    std::string account_id, mail::AccountConfig account, const mail::OAuthTokenTransport& transport,
    std::uint64_t now, AppState& state);

// `refresh_access_token` with the current time and the HTTPS transport by
// the account's proxy choice.
platform::Task<std::expected<std::string, mail::MailError>> oauth_access_token(
    AppState& state, mail::AccountConfig account);

// Drops the account's cached token (its identity changed or it is gone).
std::expected<void, mail::MailError> forget_access_token(AppState& state,
                                                         std::string_view account_id);

}  // namespace kiv::app
