// Account records the account and AI-access tests build their stores from.
#pragma once

#include <string>

#include "mail-core/account_config.h"

namespace kiv::app::testing {

// A password account at example.test hosts; the address is <id>@example.test unless given.
inline mail::AccountConfig example_account(std::string id, std::string email = "") {
  mail::AccountConfig a;
  a.id = std::move(id);
  a.email = email.empty() ? a.id + "@example.test" : std::move(email);
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  return a;
}

// A Gmail account signed in with an app password, <id>@gmail.com.
inline mail::AccountConfig gmail_app_password_account(std::string id) {
  mail::AccountConfig a = example_account(std::move(id));
  a.email = a.id + "@gmail.com";
  a.authMethod = mail::AuthMethod::gmailAppPassword;
  a.imapHost = "imap.gmail.com";
  a.smtpHost = "smtp.gmail.com";
  return a;
}

}  // namespace kiv::app::testing
