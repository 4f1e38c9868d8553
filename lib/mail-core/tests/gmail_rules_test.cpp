// The Gmail rules: recognising Gmail accounts, the app-password set-up,
// the validation verdicts and the app-password normalisation.
#include <gtest/gtest.h>

#include <functional>

#include "mail-core/gmail_rules.h"
#include "mail-core/tests/gmail_accounts.h"

namespace kiv::mail {
namespace {

using testing::app_password_account;
using testing::plain_account;

struct RuleCase {
  const char* name;
  std::function<AccountConfig()> make;
  const char* code;  // "" when the rules pass
  const char* message;
};

TEST(GmailRules, ValidationTable) {
  const RuleCase cases[] = {
      {"ordinary account", plain_account, "", ""},
      {"Gmail address in capitals with a space",
       [] {
         auto a = plain_account();
         a.email = "Me@GMAIL.COM ";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"older Gmail domain",
       [] {
         auto a = plain_account();
         a.email = "me@googlemail.com";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"domain that only begins like Gmail's",
       [] {
         auto a = plain_account();
         a.email = "me@gmail.com.example";
         return a;
       },
       "", ""},
      {"IMAP host partly in capitals with a trailing dot",
       [] {
         auto a = plain_account();
         a.imapHost = "Imap.Gmail.com..";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"SMTP host under the older domain",
       [] {
         auto a = plain_account();
         a.smtpHost = " smtp.googlemail.com";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"IMAP host set to the SMTP name",
       [] {
         auto a = plain_account();
         a.imapHost = "smtp.gmail.com";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"Google OAuth",
       [] {
         auto a = plain_account();
         a.authMethod = AuthMethod::oAuth2;
         a.oauth = OAuthMeta{OAuthProvider::gmail, "c", {}};
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"Microsoft OAuth",
       [] {
         auto a = plain_account();
         a.authMethod = AuthMethod::oAuth2;
         a.oauth = OAuthMeta{OAuthProvider::microsoft, "c", {}};
         return a;
       },
       "", ""},
      {"direct route without an app password",
       [] {
         auto a = plain_account();
         a.smtpRoute = SmtpRoute::gmailDirect;
         return a;
       },
       "INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account"},
      {"app password, 465 ssl", app_password_account, "", ""},
      {"app password, 587 startTls, direct route",
       [] {
         auto a = app_password_account();
         a.smtpPort = 587;
         a.smtpTls = TlsMode::startTls;
         a.smtpRoute = SmtpRoute::gmailDirect;
         return a;
       },
       "", ""},
      {"app password, 587 ssl",
       [] {
         auto a = app_password_account();
         a.smtpPort = 587;
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, 465 startTls",
       [] {
         auto a = app_password_account();
         a.smtpTls = TlsMode::startTls;
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, IMAP host in capitals",
       [] {
         auto a = app_password_account();
         a.imapHost = "IMAP.gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, address with a space",
       [] {
         auto a = app_password_account();
         a.email = "me @gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, nothing before the at sign",
       [] {
         auto a = app_password_account();
         a.email = "@gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, no dot in the domain",
       [] {
         auto a = app_password_account();
         a.email = "me@gmail";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, second at sign",
       [] {
         auto a = app_password_account();
         a.email = "me@x@gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, control character",
       [] {
         auto a = app_password_account();
         a.email = "me\x7f@gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, organisation domain",
       [] {
         auto a = app_password_account();
         a.email = "me@company.example";
         return a;
       },
       "", ""},
      {"app password with OAuth data",
       [] {
         auto a = app_password_account();
         a.oauth = OAuthMeta{OAuthProvider::microsoft, "c", {}};
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
  };
  for (const auto& c : cases) {
    AccountConfig a = c.make();
    auto refusal = validate_gmail_account_config(a);
    if (std::string_view(c.code).empty()) {
      EXPECT_FALSE(refusal) << c.name;
      EXPECT_TRUE(is_gmail_account(a)) << c.name;
    } else {
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_EQ(refusal->code, c.code) << c.name;
      EXPECT_EQ(refusal->message, c.message) << c.name;
      EXPECT_FALSE(is_gmail_account(a)) << c.name;
    }
  }
}

TEST(GmailRules, EveryGmailSignCountsAsGmail) {
  EXPECT_FALSE(is_unsupported_gmail_account(plain_account()));
  EXPECT_TRUE(is_unsupported_gmail_account(app_password_account()));
  auto org = app_password_account();
  org.email = "me@company.example";
  EXPECT_TRUE(is_unsupported_gmail_account(org));  // the method alone
  auto no_at = plain_account();
  no_at.email = "gmail.com";  // no at sign: the whole text is the domain
  EXPECT_TRUE(is_unsupported_gmail_account(no_at));
}

TEST(GmailRules, AppPasswordNormalisation) {
  const struct {
    const char* typed;
    const char* normalised;  // "" when refused
  } cases[] = {
      {"abcd efgh ijkl mnop", "abcdefghijklmnop"},
      {"ABCD1234efgh5678", "ABCD1234efgh5678"},
      {"abcd-efgh-ijkl-mnop", ""},
      {"abcdefghijklmno", ""},
      {"abcdefghijklmnopq", ""},
      {"abcdefghijklmn\xc3\xa9", ""},
      {"abcdefgh\tijklmnop", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = normalize_gmail_app_password(AuthMethod::gmailAppPassword, c.typed);
    if (std::string_view(c.normalised).empty()) {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), MailError::gmail_app_password_format());
    } else {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(*got, c.normalised);
    }
  }
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::password, ""), "");
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::password, " a b "), " a b ");
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::oAuth2, "x y"), "x y");
}

}  // namespace
}  // namespace kiv::mail
