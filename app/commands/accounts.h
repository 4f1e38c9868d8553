// The account commands: list, add, update, reauthenticate, delete, and the
// two connection tests that save nothing (`test_account`, IMAP only, and
// `account_check`, IMAP then SMTP). Secrets go only to the secret port;
// logs and replies carry error codes, never passwords or server texts.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "app/error.h"
#include "mail-core/account_config.h"
#include "mail-smtp/connection.h"
#include "platform/async_runtime.h"

namespace kiv::app {

template <>
struct ArgReader<mail::AccountConfig> {
  static std::expected<mail::AccountConfig, std::string> read(const json::Value& v);
};

inline constexpr std::string_view kStorageBusyMessage = "内部存储忙，请重试";
inline constexpr std::string_view kEmptyAddressOrHost = "邮箱/主机不能为空";
inline constexpr std::string_view kEmptyPassword = "密码/授权码不能为空";
inline constexpr std::string_view kEmptyId = "id 不能为空";
inline constexpr std::string_view kInvalidAccountId = "账户 ID 无效";

// {"ok":true,"data":<account>} or the failure form.
Envelope write_account_reply(std::expected<mail::AccountConfig, AppError> outcome);

// An id a new account may take: not empty and without ":" (the separator
// of the derived secret names, such as "google-agent:" + id).
bool is_valid_new_account_id(std::string_view id);

// The SMTP side of `account_check`, blocking: connect, authenticate, NOOP,
// QUIT, all within `limit`; running out of it at any stage is the network
// error "SMTP authentication timeout", a refused NOOP "SMTP NOOP failed".
inline constexpr std::chrono::seconds kSmtpCheckLimit{30};
std::expected<void, mail::MailError> check_smtp_connection(const mail::AccountConfig& account,
                                                           std::string_view password,
                                                           smtp::SmtpNetwork& network,
                                                           smtp::Clock::duration limit);

// The IMAP login of the two tests, blocking: on a pool of its own that is
// dropped afterwards, so no saved session is touched.
std::expected<void, mail::MailError> check_imap_login(const mail::AccountConfig& account,
                                                      std::string_view password,
                                                      const imap::ImapClientOptions& options);

namespace commands {

platform::Task<Envelope> account_list(AppState& state);
platform::Task<Envelope> account_add(AppState& state, platform::AsyncRuntime& runtime,
                                     mail::AccountConfig cfg, std::string password);
Envelope account_update(AppState& state, mail::AccountConfig cfg);
platform::Task<Envelope> account_reauthenticate(AppState& state, platform::AsyncRuntime& runtime,
                                                std::string id, std::string password);
platform::Task<Envelope> account_delete(AppState& state, platform::AsyncRuntime& runtime,
                                        std::string id);
platform::Task<Envelope> test_account(platform::AsyncRuntime& runtime, mail::AccountConfig cfg,
                                      std::string password);
platform::Task<Envelope> account_check(platform::AsyncRuntime& runtime, mail::AccountConfig cfg,
                                       std::string password);

}  // namespace commands
}  // namespace kiv::app
