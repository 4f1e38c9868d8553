// The Google sign-in commands and the Gmail AI consent through kiv-invoke,
// on a real store file: the sign-in refuses before touching anything, and
// the consent follows the stored model configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_value.h"
#include "mail-core/account_config.h"
#include "mail-core/model_config.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::mail::AccountConfig;
using kiv::mail::AiConfig;
using kiv::testing::InvokeSession;

// Tests write accounts and settings straight into the store, partly while the session is running,
// then compare the commands' answers and read the settings back. A consent is a settings row of
// its own, keyed by account id, beside the row with the model configuration. Status is worked out
// from both: "granted" means a record exists, "active" that it also matches the current
// configuration in normalised form. In the long consent test each check builds on the rows left by
// the steps before it, so their order matters.
const Value kTrueReply = Value::parse(R"({"ok":true,"data":true})");
const Value kFalse = Value::parse(R"({"ok":true,"data":false})");
const Value kGmailNotSupported = Value::parse(
    R"({"ok":false,"error":{"code":"GMAIL_NOT_SUPPORTED","message":"当前版本暂不支持 Gmail，请使用其他邮箱。"}})");
const Value kAuthFailedReply = Value::parse(
    R"({"ok":false,"error":{"code":"AUTH_FAILED","message":"登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"}})");
const Value kNotFound =
    Value::parse(R"({"ok":false,"error":{"code":"NOT_FOUND","message":"操作失败：请稍后重试。"}})");

// An account that can hold a consent. One changed field takes that away: the tests set disabled,
// or imapPort to 143, and the account drops out of the status list.
AccountConfig app_password(std::string id, std::string email) {
  AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Google";
  a.email = std::move(email);
  a.imapHost = "imap.gmail.com";
  a.imapPort = 993;
  a.smtpHost = "smtp.gmail.com";
  a.smtpPort = 465;
  a.authMethod = kiv::mail::AuthMethod::gmailAppPassword;
  return a;
}

// authMethod keeps its default, which is not the app-password method, so this account never shows
// up in the consent status.
AccountConfig password_account(std::string id) {
  AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Other";
  a.email = "alice@example.test";
  a.imapHost = "imap.example.test";
  a.imapPort = 993;
  a.smtpHost = "smtp.example.test";
  a.smtpPort = 465;
  return a;
}

// The reviews are deliberately out of order, so that normalising them changes something. Only the
// assistant's model varies between tests, which is enough to make a stored consent stale.
AiConfig model_config(std::string assistant_model) {
  AiConfig c;
  c.assistant = {"openai", std::move(assistant_model), "https://api.example.test/v1", "openai"};
  c.summarizer = {"openai", "small", "https://api.example.test/v1", "openai"};
  c.embedding = {"local", "embed-1", "http://127.0.0.1:1", "ollama"};
  c.cloudDataReviews = {"review-b", "review-a"};
  return c;
}

// The helpers call store() anew for each operation and keep no handle in the class, so they can be
// used before, during and after a session.
class CredentialsCommands : public kiv::testing::InvokeFixture {
 protected:
  void add(const AccountConfig& account) const {
    ASSERT_TRUE(kiv::store::store_upsert_account(store(), account));
  }
  void put(std::string_view key, std::string_view value) const {
    ASSERT_TRUE(kiv::store::store_put_setting(store(), key, value));
  }
  void drop(std::string_view key) const {
    ASSERT_TRUE(kiv::store::store_delete_setting(store(), key));
  }
  // Returns a value, so it cannot use ASSERT: a failed read is reported by EXPECT and yields an
  // empty list.
  std::vector<std::pair<std::string, std::string>> settings() const {
    auto got = kiv::store::store_list_settings(store());
    EXPECT_TRUE(got);
    return got ? *got : std::vector<std::pair<std::string, std::string>>{};
  }
  std::vector<AccountConfig> accounts() const {
    auto got = kiv::store::store_list_accounts(store());
    EXPECT_TRUE(got);
    return got ? *got : std::vector<AccountConfig>{};
  }

  static Value entry(std::string_view id, std::string_view email, bool granted, bool active) {
    Value e = Value::object();
    e["accountId"] = id;
    e["email"] = email;
    e["granted"] = granted;
    e["active"] = active;
    return e;
  }
  // The order of entries counts, since JSON arrays compare element by element. Called with {}, it
  // gives a successful reply with an empty account list.
  static Value status(std::vector<Value> entries) {
    Value list = Value::array();
    for (auto& e : entries) list.push_back(std::move(e));
    return Value{{"ok", true}, {"data", {{"accounts", std::move(list)}}}};
  }
  // Passing nullptr as consent produces JSON null, which the command takes as a revocation.
  static Value set(std::string_view id, Value consent) {
    return Value{{"accountId", id}, {"consent", std::move(consent)}};
  }
  static Value as_json(const AiConfig& c) { return kiv::mail::ai_config_to_json(c); }
};

TEST_F(CredentialsCommands, GoogleSignInRefusesAndTouchesNothing) {
  add(app_password("gm-1", "gm@gmail.com"));
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(model_config("big")));
  // Snapshots taken before the session starts; the comparison at the end is against these, after
  // the session has finished.
  const auto accounts_before = accounts();
  const auto settings_before = settings();
  auto s = start();
  for (const Value& args :
       {Value::parse(R"({"clientId":null})"), Value::object(),
        Value::parse(R"({"clientId":"1-x.apps.googleusercontent.com","useProxy":true})"),
        Value::parse(R"({"clientId":"","useProxy":false})")}) {
    SCOPED_TRACE(args.dump());
    // A null, missing, filled or empty clientId gets the same refusal: these arguments decode, but
    // their values make no difference.
    EXPECT_EQ(s->resolve("oauth_gmail_login", args), kGmailNotSupported);
  }
  // A stored account, an unknown one and an empty id all get the same answer, so the refusal does
  // not depend on the account.
  for (std::string_view id : {"gm-1", "other", ""}) {
    EXPECT_EQ(s->resolve("google_ai_authorize", Value{{"accountId", id}}), kGmailNotSupported);
  }
  EXPECT_EQ(s->resolve("google_ai_status", Value::object()),
            Value::parse(R"({"ok":true,"data":[]})"));
  // A missing key is a rejection of the call itself, whereas the refusals above are resolved
  // replies with ok false.
  EXPECT_EQ(s->call("google_ai_authorize", Value::object())["reject"],
            "invalid args `accountId` for command `google_ai_authorize`: command "
            "google_ai_authorize missing required key accountId");
  // For wrongly typed arguments only the absence of a resolved answer is pinned, not the wording.
  EXPECT_EQ(s->call("google_ai_authorize", Value{{"accountId", 7}}).count("resolve"), 0u);
  EXPECT_EQ(s->call("oauth_gmail_login", Value{{"useProxy", "yes"}}).count("resolve"), 0u);
  // The session still serves commands after the rejected calls, and still sees just the one
  // account.
  EXPECT_EQ(s->resolve("account_list", Value::object())["data"].size(), 1u);
  EXPECT_EQ(s->finish(), 0);
  // No browser was asked to open anything, nothing was stored or logged.
  EXPECT_EQ(s->err().find("[kiv-invoke] open"), std::string::npos) << s->err();
  // Read after finish(), so a late write by the session would show up too.
  EXPECT_EQ(accounts(), accounts_before);
  EXPECT_EQ(settings(), settings_before);
}

TEST_F(CredentialsCommands, ConsentStatusWithoutQualifyingAccountsIsEmpty) {
  add(password_account("pw-1"));
  AccountConfig off = app_password("gm-off", "off@gmail.com");
  off.disabled = true;
  add(off);
  auto s = start();
  // A password account and a disabled app-password account are left out silently: the reply is an
  // empty list, not an error.
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object()), status({}));
}

TEST_F(CredentialsCommands, ConsentFollowsTheStoredModelConfiguration) {
  add(app_password("gm-1", "gm@gmail.com"));
  add(password_account("pw-1"));
  AccountConfig off = app_password("gm-off", "off@gmail.com");
  off.disabled = true;
  add(off);
  AccountConfig bad = app_password("gm-bad", "bad@gmail.com");
  // Everything else about this account qualifies; the port alone keeps it out.
  bad.imapPort = 143;
  add(bad);
  add(app_password("gm-2", "two@gmail.com"));
  const AiConfig current = model_config("big");
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(current));
  const std::string key = "gmail_app_password_ai_consent:v2:gm-1";
  auto s = start();

  // Five accounts are stored and two qualify. gm-1 comes before gm-2, and the checks below that
  // pick ["accounts"][0] and [1] rely on that order.
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object()),
            status({entry("gm-1", "gm@gmail.com", false, false),
                    entry("gm-2", "two@gmail.com", false, false)}));

  // Another embedding model and the reviews reordered and repeated: the
  // same consent, stored normalised.
  AiConfig offered = current;
  offered.embedding = {"other", "e", "http://x", "y"};
  offered.cloudDataReviews = {"review-b", "review-a", "review-b"};
  // Accepted because both sides are normalised before they are compared: the embedding part is
  // blanked, and review-b, review-a, review-b becomes review-a, review-b.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-1", as_json(offered))), kTrueReply);
  // The exact text matters, not just its meaning, because a record that is not in this form does
  // not count as active.
  EXPECT_EQ(
      setting(key),
      R"({"assistant":{"providerId":"openai","modelId":"big","baseUrl":"https://api.example.test/v1","format":"openai"},)"
      R"("summarizer":{"providerId":"openai","modelId":"small","baseUrl":"https://api.example.test/v1","format":"openai"},)"
      R"("embedding":{"providerId":"","modelId":"","baseUrl":"","format":""},)"
      R"("cloudDataReviews":["review-a","review-b"]})");
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object()),
            status({entry("gm-1", "gm@gmail.com", true, true),
                    entry("gm-2", "two@gmail.com", false, false)}));

  // Another assistant model makes it stale; the old one makes it valid again.
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(model_config("bigger")));
  // Staleness is worked out when the status is read. The record stays as it was, so granted
  // remains true and restoring the old configuration is enough to make it active again.
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object())["data"]["accounts"][0],
            entry("gm-1", "gm@gmail.com", true, false));
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(current));
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object())["data"]["accounts"][0],
            entry("gm-1", "gm@gmail.com", true, true));

  // Grants that do not match, or name no model, are refused and write nothing.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-2", as_json(model_config("bigger")))),
            kAuthFailedReply);
  // Offer and stored configuration are equal here, so this refusal shows that a match is not
  // enough: the configuration also has to name a model.
  AiConfig blank;
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(blank));
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-2", as_json(blank))), kAuthFailedReply);
  // An unreadable configuration and, two steps later, a missing one are both treated as no match,
  // with the same refusal.
  put(kiv::store::kModelConfigKey, "{not json");
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-2", as_json(current))), kAuthFailedReply);
  drop(kiv::store::kModelConfigKey);
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-2", as_json(current))), kAuthFailedReply);
  // None of the four refused grants left a record for gm-2.
  EXPECT_EQ(setting("gmail_app_password_ai_consent:v2:gm-2"), std::nullopt);
  // Without a current configuration the consent is granted but not active.
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object())["data"]["accounts"][0],
            entry("gm-1", "gm@gmail.com", true, false));
  // Restored so that the refusals below come from the account: with no matching configuration the
  // reply would be AUTH_FAILED instead of NOT_FOUND.
  put(kiv::store::kModelConfigKey, kiv::mail::serialize_ai_config(current));

  // Accounts that cannot hold a consent: not found for a grant; a
  // revocation needs only the app-password method.
  for (std::string_view id : {"gm-off", "gm-bad", "pw-1", "nobody", "GM-1"}) {
    SCOPED_TRACE(id);
    // The offer itself is valid, so the id alone decides. "GM-1" fails because ids are compared
    // with their case.
    EXPECT_EQ(s->resolve("gmail_ai_consent_set", set(id, as_json(current))), kNotFound);
  }
  // Revoking asks less than granting, so a consent can still be withdrawn from an account that was
  // disabled or misconfigured later. The false in the reply is the resulting consent state.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-off", nullptr)), kFalse);
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-bad", nullptr)), kFalse);
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("pw-1", nullptr)), kNotFound);

  // A record edited by hand out of its normalised form never counts.
  put("gmail_app_password_ai_consent:v2:gm-2", kiv::mail::serialize_ai_config(current));
  // The record written by hand names the right models but keeps its embedding part and has the
  // reviews in the order b, a. It therefore shows as granted but not active.
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object())["data"]["accounts"][1],
            entry("gm-2", "two@gmail.com", true, false));

  // Revocation, also of a record that is not there, and with `consent` left out.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-1", nullptr)), kFalse);
  EXPECT_EQ(setting(key), std::nullopt);
  // Repeating a revocation gives the same reply, so a caller need not know whether a record
  // exists.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", set("gm-1", nullptr)), kFalse);
  // Leaving consent out acts like null. This removes the record written by hand for gm-2, as the
  // status check after it confirms.
  EXPECT_EQ(s->resolve("gmail_ai_consent_set", Value{{"accountId", "gm-2"}}), kFalse);
  EXPECT_EQ(s->resolve("gmail_ai_consent_status", Value::object()),
            status({entry("gm-1", "gm@gmail.com", false, false),
                    entry("gm-2", "two@gmail.com", false, false)}));

  // Arguments that do not decode never reach the command.
  for (const Value& args :
       {Value::object(), Value{{"accountId", 1}}, Value{{"accountId", "gm-1"}, {"consent", 5}},
        Value{{"accountId", "gm-1"}, {"consent", Value::object()}}}) {
    SCOPED_TRACE(args.dump());
    // An empty object is rejected as well: it is neither null nor a full configuration, so it can
    // be read neither as a revocation nor as a grant.
    Value answer = s->call("gmail_ai_consent_set", args);
    EXPECT_TRUE(answer.contains("reject")) << answer.dump();
  }
  // Two of the rejected calls named gm-1 with a bad consent, and neither of them created a record.
  EXPECT_EQ(setting(key), std::nullopt);
}

}  // namespace
