// The Gmail rules: recognising Gmail accounts, the app-password set-up,
// the validation verdicts and the app-password normalisation.
#include <gtest/gtest.h>

#include <functional>

#include "mail-core/gmail_rules.h"
#include "mail-core/tests/gmail_rule_cases.h"

namespace kiv::mail {
namespace {

using testing::app_password_account;
using testing::plain_account;

TEST(GmailRules, ValidationTable) {
  for (const auto& c : testing::gmail_rule_cases()) {
    AccountConfig a = c.make();
    auto refusal = validate_gmail_account_config(a);
    // The code is a const char*, so comparing it with "" directly would compare addresses. The
    // view compares the text.
    if (std::string_view(c.code).empty()) {
      EXPECT_FALSE(refusal) << c.name;
      // The predicate is held to the verdict, not to the address: true for each row that passes,
      // the ordinary account included, and false for each refused one.
      EXPECT_TRUE(is_gmail_account(a)) << c.name;
    } else {
      // This has to stop the test on failure, since the next lines read through the optional.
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
  // Spaces are dropped, letter case is kept, and 16 ASCII letters or digits must remain. The row
  // ending in \xc3\xa9 has 14 letters and two more bytes, 16 in all, so a check of length alone
  // would accept it. The tab row shows that other white space is not dropped.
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
  // For the other methods the text must come back untouched, empty or with its spaces, since a
  // space can be part of an ordinary password.
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::password, ""), "");
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::password, " a b "), " a b ");
  EXPECT_EQ(*normalize_gmail_app_password(AuthMethod::oAuth2, "x y"), "x y");
}

}  // namespace
}  // namespace kiv::mail
