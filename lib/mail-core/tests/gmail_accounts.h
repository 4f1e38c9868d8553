// The two account records the Gmail rule tables start from: an ordinary
// password account, and Google's one served set-up (an app password with
// Gmail's hosts on 993 and 465, both over TLS).
#pragma once

#include "mail-core/account_config.h"

namespace kiv::mail::testing {

inline AccountConfig plain_account() {
  AccountConfig a;
  a.id = "acc-1";
  a.email = "me@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  return a;
}

inline AccountConfig app_password_account() {
  AccountConfig a = plain_account();
  a.email = "me@gmail.com";
  a.authMethod = AuthMethod::gmailAppPassword;
  a.imapHost = "imap.gmail.com";
  a.smtpHost = "smtp.gmail.com";
  return a;
}

}  // namespace kiv::mail::testing
