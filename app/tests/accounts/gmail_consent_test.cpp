// The Gmail AI consent check: the normalised form, equality, and when a
// stored consent counts.
#include "app/accounts/gmail_consent.h"

#include <gtest/gtest.h>

#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

using mail::AiConfig;

// Deliberately not in normal form: the reviews are unsorted with duplicates, and the embedding
// slot is filled.
AiConfig config() {
  AiConfig c;
  c.assistant = {"p", "m", "https://a.test", "f"};
  c.summarizer = {"p", "s", "https://a.test", "f"};
  c.embedding = {"e", "e", "https://e.test", "f"};
  c.cloudDataReviews = {"b", "a", "b", "a", "c"};
  return c;
}

// The normal form empties the embedding slot and sorts the reviews without duplicates, so b, a, b,
// a, c becomes a, b, c. The assistant slot passes through unchanged.
TEST(GmailConsent, NormalFormAndEquality) {
  AiConfig n = normalize_ai_config_for_consent(config());
  EXPECT_EQ(n.embedding, mail::SlotConfig{});
  EXPECT_EQ(n.cloudDataReviews, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(n.assistant, config().assistant);
  EXPECT_TRUE(ai_config_equals(n, normalize_ai_config_for_consent(n)));
  AiConfig other = n;
  // Only the case of one letter differs, and that is enough to be unequal.
  other.summarizer.baseUrl = "https://A.test";
  EXPECT_FALSE(ai_config_equals(n, other));
  other = n;
  // Equality does not normalise its arguments: the same three reviews in another order are
  // unequal.
  other.cloudDataReviews = {"b", "a", "c"};
  EXPECT_FALSE(ai_config_equals(n, other));
  other = n;
  other.embedding.modelId = "x";
  EXPECT_FALSE(ai_config_equals(n, other));
}

class GmailConsentStore : public store::testing::StoreTest {
 protected:
  mail::AccountConfig account() const {
    mail::AccountConfig a;
    a.id = "gm";
    a.email = "me@gmail.com";
    a.authMethod = mail::AuthMethod::gmailAppPassword;
    a.imapHost = "imap.gmail.com";
    a.imapPort = 993;
    a.smtpHost = "smtp.gmail.com";
    a.smtpPort = 465;
    return a;
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::store_put_setting(store(), key, value));
  }
  // A refusal and an error both give false, but an error also fails the test, so every
  // EXPECT_FALSE below means a plain refusal.
  bool granted(const mail::AccountConfig& a) {
    auto got = gmail_ai_consent_granted(store(), a);
    EXPECT_TRUE(got);
    return got && *got;
  }
};

// The steps build on each other, each using the settings the earlier ones left in the store.
TEST_F(GmailConsentStore, WhenAConsentCounts) {
  const std::string key = std::string(store::kGmailAiConsentPrefix) + "gm";
  EXPECT_FALSE(granted(account()));
  set(key, mail::serialize_ai_config(normalize_ai_config_for_consent(config())));
  EXPECT_FALSE(granted(account()));  // no current configuration
  set(store::kModelConfigKey, "not json");
  EXPECT_FALSE(granted(account()));
  set(store::kModelConfigKey, mail::serialize_ai_config(config()));
  // The stored record is the normal form of the current configuration, which itself is stored as
  // it stands.
  EXPECT_TRUE(granted(account()));
  // From here to the password case the settings would grant consent, so each refusal comes from
  // the one account field changed.
  auto disabled = account();
  disabled.disabled = true;
  EXPECT_FALSE(granted(disabled));
  auto refused = account();
  refused.smtpPort = 25;
  EXPECT_FALSE(granted(refused));
  auto password = account();
  password.authMethod = mail::AuthMethod::password;
  EXPECT_FALSE(granted(password));
  // A record edited into a form that is not normalised never counts.
  set(key, mail::serialize_ai_config(config()));
  EXPECT_FALSE(granted(account()));
  set(key, "{broken");
  // An unreadable record is a refusal too, not an error.
  EXPECT_FALSE(granted(account()));
}

}  // namespace
}  // namespace kiv::app
