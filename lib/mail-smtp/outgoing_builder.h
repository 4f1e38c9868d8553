// Turning a send request (account id and the texts the user or the AI
// wrote) into an OutgoingMessage: header checks, the stored account, the
// Gmail gate, the AI consent of Gmail app-password accounts, the secret,
// and the plain-text message. The application supplies the sources.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-smtp/account.h"
#include "mail-smtp/outgoing_message.h"
#include "platform/async_runtime.h"

namespace kiv::smtp {

class OutgoingSources {
 public:
  virtual ~OutgoingSources() = default;
  // Every stored account, read under the store lock (a poisoned lock is
  // `Internal` "storage lock").
  virtual std::expected<std::vector<AccountConfig>, MailError> list_accounts() = 0;
  // `Auth` "GMAIL_NOT_SUPPORTED" for a Gmail mailbox the program does not serve.
  virtual std::expected<void, MailError> ensure_gmail_supported(const AccountConfig& account) = 0;
  // Under the store lock: whether the user consented to AI use of this
  // Gmail app-password account with the current model configuration.
  virtual std::expected<bool, MailError> gmail_ai_consent_granted(const AccountConfig& account) = 0;
  virtual platform::Task<std::expected<std::string, MailError>> oauth_access_token(
      AccountConfig account) = 0;
  virtual platform::Task<std::expected<std::string, MailError>> stored_secret(
      std::string account_id) = 0;
  virtual std::int64_t now_unix_seconds() = 0;
};

struct OutgoingRequest {
  std::string account_id;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  bool ai_send = false;
};

// The first account whose id equals `id` byte for byte; `NotFound`
// "account " + id when there is none.
std::expected<AccountConfig, MailError> find_account_by_id(
    const std::vector<AccountConfig>& accounts, std::string_view id);

platform::Task<std::expected<OutgoingMessage, MailError>> build_outgoing_message(
    OutgoingRequest request, OutgoingSources& sources);

}  // namespace kiv::smtp
