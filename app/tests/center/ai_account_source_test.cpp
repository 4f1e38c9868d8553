// The AI back end's readers over real store files: which mailboxes are
// listed, how message references resolve, and the Gmail consent of a
// mailbox.
#include "app/center/ai_account_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/accounts/gmail_consent.h"
#include "app/tests/accounts/account_builders.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

using mail::AccountConfig;
using mail::AiConfig;
using Ids = std::vector<std::string>;

// Only the assistant's model id varies, so two configurations built here differ in nothing but
// that. The reviews are out of order and hold a duplicate so that a later test can compare them
// with a tidy list.
AiConfig model(std::string assistant) {
  AiConfig c;
  c.assistant = {"anthropic", std::move(assistant), "https://api.example.test", "claude"};
  c.summarizer = {"anthropic", "small", "https://api.example.test", "claude"};
  c.embedding = {"openai", "embed", "https://e.example.test", "openai"};
  c.cloudDataReviews = {"r2", "r1", "r2"};
  return c;
}

// Rows are written through the open store, while the source under test gets only the file path and
// reads what has reached that file.
class AiAccountSourceTest : public store::testing::StoreTest {
 protected:
  void put(const AccountConfig& a) { ASSERT_TRUE(store::store_upsert_account(store(), a)); }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::store_put_setting(store(), key, value));
  }
  // Stores the consent as the normalized form of a configuration under the prefix plus account id.
  // The source later holds it against the current model configuration, so a consent is bound to
  // the model it was given for.
  void consent(const std::string& id, const AiConfig& config) {
    set(std::string(store::kGmailAiConsentPrefix) + id,
        mail::serialize_ai_config(normalize_ai_config_for_consent(config)));
  }
  // Builds a new source for each call, so no answer can depend on what an earlier one read.
  AiAccountSource source() const { return AiAccountSource(db_path()); }
};

TEST_F(AiAccountSourceTest, NothingListedNothingResolves) {
  EXPECT_EQ(source().list_ai_mailboxes(), Ids{});
  // A message whose account is not listed (disabled) resolves to nothing.
  AccountConfig disabled = testing::example_account("acc");
  disabled.disabled = true;
  put(disabled);
  store::testing::add_folder(store(), "f", "acc", "INBOX");
  store::testing::add_message(store(), {.id = "m1", .account = "acc", .folder = "f"});
  EXPECT_EQ(source().list_ai_mailboxes(), Ids{});
  // The message row exists, so the error is about its mailbox and not about the message.
  EXPECT_EQ(source().resolve_ai_message_mailbox("m1"), std::unexpected("mailbox unavailable"));
}

TEST_F(AiAccountSourceTest, WhichMailboxesAreListed) {
  // Each account below differs from a listed one in a single respect, so a wrong listing points to
  // the rule that broke.
  AccountConfig disabled = testing::example_account("b-disabled");
  disabled.disabled = true;
  AccountConfig google_oauth = testing::example_account("c-oauth");
  google_oauth.authMethod = mail::AuthMethod::oAuth2;
  google_oauth.oauth = mail::OAuthMeta{mail::OAuthProvider::gmail, "client", {}};
  AccountConfig gmail_password = testing::example_account("d-gmail-password");
  // A gmail.com address is enough to keep an otherwise plain password account off the list; no
  // consent is stored for it.
  gmail_password.email = "x@gmail.com";
  AccountConfig consented = testing::gmail_app_password_account("e-consented");
  // Gets a consent below, but for the model "older" while "big" is configured.
  AccountConfig stale = testing::gmail_app_password_account("f-stale");
  AccountConfig disabled_app = testing::gmail_app_password_account("g-disabled-app");
  disabled_app.disabled = true;
  AccountConfig no_consent = testing::gmail_app_password_account("h-none");
  for (const auto& a : {testing::example_account("a-plain"), disabled, google_oauth, gmail_password,
                        consented, stale, disabled_app, no_consent}) {
    put(a);
  }
  set(store::kModelConfigKey, mail::serialize_ai_config(model("big")));
  // Three consents are stored, and only this one both matches the current model and belongs to an
  // enabled account.
  consent("e-consented", model("big"));
  consent("f-stale", model("older"));
  consent("g-disabled-app", model("big"));
  set(store::kCenterAccountsKey,
      R"([{"id":"m1","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d","disabled":false,"blocked":false},
          {"id":"m2","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d","disabled":true,"blocked":false},
          {"id":"m3","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d","disabled":false,"blocked":true}])");
  // Local accounts come first, then mail-center ones with the prefix "center:". Of the three
  // center entries m2 is disabled and m3 blocked, which leaves m1.
  EXPECT_EQ(source().list_ai_mailboxes(), (Ids{"a-plain", "e-consented", "center:m1"}));

  // The model changes: the consent drops out until it is given again.
  set(store::kModelConfigKey, mail::serialize_ai_config(model("bigger")));
  // The stored consent has not been touched; it merely no longer matches the configured model.
  // That is why going back to "big" below makes it count again.
  EXPECT_EQ(source().list_ai_mailboxes(), (Ids{"a-plain", "center:m1"}));
  EXPECT_EQ(source().gmail_ai_consent_for_mailbox("e-consented"),
            std::unexpected("Gmail app-password consent is required"));
  // Only the embedding slot or the review order changes: still consented.
  AiConfig same = model("big");
  same.embedding = {"other", "other", "other", "other"};
  // The consent was given for r2, r1, r2. The same set in another order and without the duplicate
  // still matches.
  same.cloudDataReviews = {"r1", "r2"};
  set(store::kModelConfigKey, mail::serialize_ai_config(same));
  EXPECT_EQ(source().list_ai_mailboxes(), (Ids{"a-plain", "e-consented", "center:m1"}));
  // The result has two layers: an error means consent is required or the read failed, an empty
  // optional means the mailbox needs none, and a value is the consent that was granted.
  auto granted = source().gmail_ai_consent_for_mailbox("e-consented");
  ASSERT_TRUE(granted) << granted.error();
  ASSERT_TRUE(*granted);
  EXPECT_EQ((*granted)->assistant.modelId, "big");
  // The embedding slot is empty although model() fills it in: normalization drops it, so changing
  // that slot cannot void a consent.
  EXPECT_EQ((*granted)->embedding, mail::SlotConfig{});

  // This account has a matching consent, but being disabled outweighs it.
  EXPECT_EQ(source().gmail_ai_consent_for_mailbox("g-disabled-app"),
            std::unexpected("Gmail app-password consent is required"));
  EXPECT_EQ(source().gmail_ai_consent_for_mailbox("h-none"),
            std::unexpected("Gmail app-password consent is required"));
  // Ids that are no local Gmail app-password account succeed with an empty optional. "E-CONSENTED"
  // is among them because ids are matched by case, and "center:e-consented" is not looked up as
  // the local account of that name.
  for (const char* no_consent_needed :
       {"center:m1", "center:e-consented", "unknown", "a-plain", "E-CONSENTED"}) {
    auto consent = source().gmail_ai_consent_for_mailbox(no_consent_needed);
    EXPECT_TRUE(consent && !*consent) << no_consent_needed;
  }
  // One consented mailbox makes the agent ready, and nothing more is needed, even though f-stale
  // and h-none still lack a valid consent.
  auto ready = source().gmail_agent_ready();
  auto needed = source().gmail_agent_needed();
  EXPECT_TRUE(ready && *ready);
  EXPECT_TRUE(needed && !*needed);
}

TEST_F(AiAccountSourceTest, MessageReferences) {
  put(testing::example_account("acc"));
  AccountConfig disabled = testing::example_account("off");
  disabled.disabled = true;
  put(disabled);
  store::testing::add_folder(store(), "f1", "acc", "INBOX");
  store::testing::add_folder(store(), "f2", "off", "INBOX");
  store::testing::add_message(store(), {.id = "m-acc", .account = "acc", .folder = "f1"});
  store::testing::add_message(store(), {.id = "m-off", .account = "off", .folder = "f2"});
  set(store::kCenterAccountsKey,
      R"([{"id":"box","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d","disabled":false,"blocked":false},
          {"id":"shut","connectionId":"c","origin":"o","subject":"s","email":"e","displayName":"d","disabled":true,"blocked":false}])");

  EXPECT_EQ(source().resolve_ai_message_mailbox("m-acc"), "acc");
  // The message is found but its account is disabled. The next check differs in the case of the
  // id, so there the message itself is not found.
  EXPECT_EQ(source().resolve_ai_message_mailbox("m-off"), std::unexpected("mailbox unavailable"));
  EXPECT_EQ(source().resolve_ai_message_mailbox("M-ACC"), std::unexpected("message unavailable"));
  // The mailbox "box" is enabled, but this source has no loader that could find the message.
  EXPECT_EQ(source().resolve_ai_message_mailbox("center:box:42"),
            std::unexpected("message body not synchronized"));

  // With a loader that finds mail-center messages.
  AiAccountSource with_center(db_path(),
                              [](const store::MailStore&, std::string_view mailbox,
                                 std::string_view id) -> std::expected<bool, std::string> {
                                // The loader receives the reference already split, so
                                // "center:box:broken" arrives with the id "broken". Its three
                                // outcomes are an error that is passed on as it is, false for a
                                // message that is not synchronized, and true for one that was
                                // found.
                                if (id == "broken")
                                  return std::unexpected(std::string("center cache unreadable"));
                                return mailbox != "gone";
                              });
  EXPECT_EQ(with_center.resolve_ai_message_mailbox("center:box:42"), "center:box");
  // The loader finds this message, but a disabled center mailbox is still refused.
  EXPECT_EQ(with_center.resolve_ai_message_mailbox("center:shut:42"),
            std::unexpected("mailbox unavailable"));
  EXPECT_EQ(with_center.resolve_ai_message_mailbox("center:box:broken"),
            std::unexpected("center cache unreadable"));
  // "gone" is missing from the account list too, yet the answer is the loader's: whether the
  // message exists is settled before the mailbox is checked.
  EXPECT_EQ(with_center.resolve_ai_message_mailbox("center:gone:1"),
            std::unexpected("message body not synchronized"));
  // Not a mail-center reference (a part is empty): a local id.
  for (const char* local : {"center:box:", "center::42", "center:box"}) {
    EXPECT_EQ(with_center.resolve_ai_message_mailbox(local), std::unexpected("message unavailable"))
        << local;
  }

  // Many at once, from one read: each answer as one by one, in order, a
  // reference given twice answered twice.
  const std::vector<std::string_view> refs = {
      "m-acc",         "m-off",          "M-ACC",
      "center:box:42", "center:shut:42", "center:box:broken",
      "center:gone:1", "center:box:",    "m-acc"};
  // Kept in a variable because the array below holds pointers to both sources.
  const AiAccountSource plain = source();
  const AiAccountSource* const sources[] = {&plain, &with_center};
  for (const AiAccountSource* checked : sources) {
    const auto together = checked->message_accounts(refs);
    ASSERT_EQ(together.size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      // The answer at position i belongs to reference i, errors included, so one failing reference
      // does not spoil the others. "m-acc" stands first and last to show that repeats are not
      // merged.
      EXPECT_EQ(together[i], checked->resolve_ai_message_mailbox(refs[i])) << refs[i];
    }
  }
  EXPECT_TRUE(source().message_accounts({}).empty());
}

TEST_F(AiAccountSourceTest, UnreadableCenterListFailsTheListing) {
  put(testing::example_account("acc"));
  set(store::kCenterAccountsKey, R"([{"id":"box"}])");
  auto listed = source().list_ai_mailboxes();
  ASSERT_FALSE(listed);
  // Column 13 is the closing brace of [{"id":"box"}], the point where the object ends without the
  // field.
  EXPECT_EQ(listed.error(), "missing field `connectionId` at line 1 column 13");
  // The consent of a local account does not depend on the center list, so it can still be
  // answered.
  auto consent = source().gmail_ai_consent_for_mailbox("acc");
  EXPECT_TRUE(consent && !*consent);
}

TEST_F(AiAccountSourceTest, UnreadableAccountRowFailsEveryOperation) {
  put(testing::example_account("acc"));
  // Written with plain SQL to get past the store's own functions. 70000 is above 65535, the
  // highest port number, so the row cannot be read back.
  exec("UPDATE accounts SET imap_port = 70000");
  AiAccountSource s = source();
  for (const auto& failure :
       {s.list_ai_mailboxes().error(), s.gmail_ai_consent_for_mailbox("acc").error(),
        s.gmail_agent_ready().error(), s.gmail_agent_needed().error()}) {
    EXPECT_TRUE(failure.starts_with("storage error: ")) << failure;
  }
}

TEST(AiAccountSource, MissingStoreFileIsAStorageErrorAndIsNotCreated) {
  auto dir = kiv::testing::TempDir::create("kiv-ai-source");
  ASSERT_TRUE(dir);
  std::string path = (dir->path() / "kiv-mail.db").string();
  // Creating a source for a missing file does not fail; the error comes with each later call.
  AiAccountSource s(path);
  // message_accounts has no error of its own for the whole batch, so the storage failure shows up
  // in the entry of the reference.
  for (const auto& failure :
       {s.list_ai_mailboxes().error(), s.resolve_ai_message_mailbox("m").error(),
        s.message_accounts({"m"}).front().error(), s.gmail_ai_consent_for_mailbox("a").error(),
        s.gmail_agent_ready().error(), s.gmail_agent_needed().error()}) {
    EXPECT_TRUE(failure.starts_with("storage error: ")) << failure;
  }
  // Reading must not leave a new database behind, so after all six calls the path still does not
  // exist.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kiv::app
