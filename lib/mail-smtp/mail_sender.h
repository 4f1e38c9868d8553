// The send port the application keeps: one operation, `send`, that picks
// the Gmail API for Google OAuth accounts and SMTP for every other account,
// runs the blocking work on the blocking pool and never retries.
#pragma once

#include <expected>

#include "mail-core/mail_error.h"
#include "mail-smtp/connection.h"
#include "mail-smtp/gmail_api.h"
#include "mail-smtp/outgoing_message.h"
#include "platform/async_runtime.h"

namespace kiv::smtp {

class MailSender {
 public:
  virtual ~MailSender() = default;
  // Success, a definite failure, or one of the "…_SEND_UNCERTAIN" markers.
  virtual platform::Task<std::expected<void, MailError>> send(const OutgoingMessage& message) = 0;
};

bool uses_gmail_api(const AccountConfig& account);

// The blocking body of `send`.
std::expected<void, MailError> send_blocking(const OutgoingMessage& message, SmtpNetwork& network,
                                             const GmailApiOptions& gmail = {});

class SmtpMailSender final : public MailSender {
 public:
  SmtpMailSender(platform::AsyncRuntime& runtime, SmtpNetwork& network, GmailApiOptions gmail = {})
      : runtime_(runtime), network_(network), gmail_(std::move(gmail)) {}

  platform::Task<std::expected<void, MailError>> send(const OutgoingMessage& message) override;

 private:
  platform::AsyncRuntime& runtime_;
  SmtpNetwork& network_;
  GmailApiOptions gmail_;
};

}  // namespace kiv::smtp
