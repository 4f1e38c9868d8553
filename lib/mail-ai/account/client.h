// The AI back end's client of the maker's account service: request helpers,
// the reply envelope reader, and the account errors (an `AiError` with a
// Chinese message) that every transport failure becomes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_value.h"
#include "mail-ai/account/transport.h"
#include "mail-ai/ai_error.h"
#include "platform/async_runtime.h"

namespace kiv::ai {

// Whole seconds since the Unix epoch, 0 before it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now() const override;
};

// The credential store as the AI back end sees it: blocking calls under the
// program's one service name; a failure is its text.
class SecretPort {
 public:
  virtual ~SecretPort() = default;
  virtual std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const = 0;
  virtual std::expected<void, std::string> set(std::string_view account,
                                               std::string_view secret) const = 0;
  virtual std::expected<void, std::string> remove(std::string_view account) const = 0;
};

struct AccountClient {
  std::string origin;                                // scheme://host[:port], no trailing slash
  std::shared_ptr<const AiHttpTransport> transport;  // the three-attempt instance
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const SecretPort> secrets;
};

HeaderList build_account_json_headers();
HeaderList build_account_auth_headers(std::string_view access_token);

// The reply data of a successful answer, or the envelope's error.
std::expected<json::Value, AiError> parse_account_response(std::string_view path,
                                                           std::string_view body);
// The account error a transport failure becomes; logs the kinds the
// service did not describe itself, under `tag`.
AiError account_error_code(std::string_view tag, const TransportError& error);
// "[mail-ai][<tag>] request failed: <kind text>" on standard error.
void log_account_error(std::string_view tag, const TransportError& error);
// The text after "request failed: ".
std::string account_error_kind_text(const TransportError& error);
// The display text of a transport error.
std::string transport_error_text(const TransportError& error);

platform::Task<std::expected<json::Value, AiError>> get_account_json(const AccountClient& client,
                                                                     std::string path);
platform::Task<std::expected<json::Value, AiError>> post_account_json(const AccountClient& client,
                                                                      std::string path,
                                                                      json::Value body);

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const TokenPair&) const = default;
};

// POST "/api/v1/auth/refresh" through `transport`; stores nothing.
platform::Task<std::expected<TokenPair, AiError>> refresh_account_tokens(
    const AccountClient& client, const AiHttpTransport& transport, std::string refresh_token);

}  // namespace kiv::ai
