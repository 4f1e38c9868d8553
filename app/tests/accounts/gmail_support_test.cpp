#include "app/accounts/gmail.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/error.h"
#include "mail-core/tests/gmail_accounts.h"

namespace kiv::app {
namespace {

using mail::AccountConfig;
using mail::AuthMethod;
using mail::TlsMode;

using mail::testing::app_password_account;
using mail::testing::plain_account;

TEST(GmailGate, TheOneServedGmailSetUpPassesAndEveryOtherIsRefused) {
  struct Case {
    std::string_view name;
    std::function<AccountConfig()> make;
    bool passes;
  };
  const Case cases[] = {
      {"app password 465/ssl", app_password_account, true},
      {"app password 587/startTls",
       [] {
         auto a = app_password_account();
         a.smtpPort = 587;
         a.smtpTls = TlsMode::startTls;
         return a;
       },
       true},
      {"app password 587/ssl",
       [] {
         auto a = app_password_account();
         a.smtpPort = 587;
         return a;
       },
       false},
      {"app password IMAP 143",
       [] {
         auto a = app_password_account();
         a.imapPort = 143;
         return a;
       },
       false},
      {"app password with OAuth data",
       [] {
         auto a = app_password_account();
         a.oauth = mail::OAuthMeta{mail::OAuthProvider::gmail, "c", {}};
         return a;
       },
       false},
      {"oAuth2 gmail provider, other address",
       [] {
         auto a = plain_account();
         a.authMethod = AuthMethod::oAuth2;
         a.oauth = mail::OAuthMeta{mail::OAuthProvider::gmail, "c", {}};
         return a;
       },
       false},
      {"oAuth2 microsoft",
       [] {
         auto a = plain_account();
         a.authMethod = AuthMethod::oAuth2;
         a.oauth = mail::OAuthMeta{mail::OAuthProvider::microsoft, "c", {}};
         return a;
       },
       true},
      {"password at GMAIL.COM",
       [] {
         auto a = plain_account();
         a.email = "Me@GMAIL.COM";
         return a;
       },
       false},
      {"password, IMAP host IMAP.GMAIL.COM.",
       [] {
         auto a = plain_account();
         a.imapHost = "IMAP.GMAIL.COM.";
         return a;
       },
       false},
      {"password, direct Gmail route",
       [] {
         auto a = plain_account();
         a.smtpRoute = mail::SmtpRoute::gmailDirect;
         return a;
       },
       false},
      {"password elsewhere", plain_account, true},
  };
  for (const auto& c : cases) {
    auto gate = ensure_gmail_supported(c.make());
    EXPECT_EQ(gate.has_value(), c.passes) << c.name;
    if (gate) continue;
    EXPECT_EQ(gate.error(), mail::MailError::auth("GMAIL_NOT_SUPPORTED")) << c.name;
    EXPECT_EQ(map_mail_error(gate.error()),
              AppError("GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"))
        << c.name;
  }
}

}  // namespace
}  // namespace kiv::app
