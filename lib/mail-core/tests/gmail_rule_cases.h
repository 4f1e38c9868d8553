// The Gmail rule cases: accounts with the verdict of the validation, which
// the rules' own tests and the application's support gate both read (the
// gate passes exactly the accounts the validation passes).
#pragma once

#include <functional>
#include <vector>

#include "mail-core/gmail_rules.h"
#include "mail-core/tests/gmail_accounts.h"

namespace kiv::mail::testing {

struct GmailRuleCase {
  const char* name;
  // Holds either a plain function or a lambda, so a row can name plain_account itself or change
  // fields on a copy. Each call builds a new account, and no row can affect another.
  std::function<AccountConfig()> make;
  const char* code;  // "" when the rules pass
  // Compared as a whole, so a change of wording in the rules has to be made here as well.
  const char* message;
};

// Most rows change one thing in an account that passes, so that a wrong verdict points at a single
// rule. Keep new rows that narrow.
inline std::vector<GmailRuleCase> gmail_rule_cases() {
  return {
      {"ordinary account", plain_account, "", ""},
      {"Gmail address in capitals with a space",
       [] {
         auto a = plain_account();
         // The domain is recognised whatever its letter case and despite the trailing space.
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
         // The whole domain has to match: a test on how it begins would refuse this address
         // wrongly.
         a.email = "me@gmail.com.example";
         return a;
       },
       "", ""},
      {"IMAP host partly in capitals with a trailing dot",
       [] {
         auto a = plain_account();
         // The address stays at example.test, so the host alone must cause the refusal. Letter
         // case and both trailing dots are disregarded.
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
         // The IMAP field is checked for the SMTP name too. Looking for imap.gmail.com alone would
         // let this account through.
         a.imapHost = "smtp.gmail.com";
         return a;
       },
       "GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {"Google OAuth",
       [] {
         auto a = plain_account();
         a.authMethod = AuthMethod::oAuth2;
         // Address and hosts stay ordinary here, so the provider alone decides. The Microsoft row
         // below differs just in that provider and passes, which shows that OAuth as such is not
         // refused.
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
         // Nothing else in this account points to Gmail, so the refusal names the route and its
         // missing app password and not the general lack of support.
         a.smtpRoute = SmtpRoute::gmailDirect;
         return a;
       },
       "INVALID_ARGUMENT", "Direct Gmail SMTP requires a Gmail app-password account"},
      {"app password, 465 ssl", app_password_account, "", ""},
      {"app password, 587 startTls, direct route",
       [] {
         auto a = app_password_account();
         // Port and TLS mode are judged as a pair. 587 with startTls passes, as 465 does with the
         // mode the base account leaves in place; the next two rows cross the pairs and are
         // refused.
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
         // With an app password the host must match exactly, capitals included. That is stricter
         // than the recognition above, which still sees Gmail in "Imap.Gmail.com..".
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
         // The address needs a dot after the at sign; the rows around this one ask for some text
         // before it and for a single at sign.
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
         // The hex escape stops at the at sign because that is not a hex digit. A letter from a to
         // f in its place would become part of the escape.
         a.email = "me\x7f@gmail.com";
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, organisation domain",
       [] {
         auto a = app_password_account();
         // The domain need not be Gmail's own: with an app password it is the form of the address
         // that counts.
         a.email = "me@company.example";
         return a;
       },
       "", ""},
      {"app password with OAuth data",
       [] {
         auto a = app_password_account();
         // OAuth data refuses the account even though authMethod still says app password, and
         // whichever provider it names: here it is not even Google's.
         a.oauth = OAuthMeta{OAuthProvider::microsoft, "c", {}};
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
      {"app password, IMAP port 143",
       [] {
         auto a = app_password_account();
         a.imapPort = 143;
         return a;
       },
       "INVALID_ARGUMENT", "Invalid Gmail app-password configuration"},
  };
}

}  // namespace kiv::mail::testing
