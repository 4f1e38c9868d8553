// What the outgoing builder reads from the program: the stored accounts
// under the store lock, the Gmail gate, the Gmail AI consent, the OAuth
// access token and the stored password.
#pragma once

#include "mail-smtp/outgoing_builder.h"

namespace kiv::app {

struct AppState;

class AppOutgoingSources final : public smtp::OutgoingSources {
 public:
  explicit AppOutgoingSources(AppState& state) : state_(state) {}

  std::expected<std::vector<mail::AccountConfig>, mail::MailError> list_accounts() override;
  std::expected<void, mail::MailError> ensure_gmail_supported(
      const mail::AccountConfig& account) override;
  std::expected<bool, mail::MailError> gmail_ai_consent_granted(
      const mail::AccountConfig& account) override;
  platform::Task<std::expected<std::string, mail::MailError>> oauth_access_token(
      mail::AccountConfig account) override;
  platform::Task<std::expected<std::string, mail::MailError>> stored_secret(
      std::string account_id) override;
  std::int64_t now_unix_seconds() override;

 private:
  AppState& state_;
};

}  // namespace kiv::app
