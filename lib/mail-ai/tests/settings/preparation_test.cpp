// Execution preparation without a core: the provider each slot gets, the
// managed service's review list, the Gmail consents of the mailboxes and
// the check the core host repeats before each request, the epoch moving
// while the key is read, and what stays behind after a refusal.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "mail-ai/account/session.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

// Runs prepare_ai_execution against a key store, a mailbox source and settings that live in
// memory, and inspects either the call context it returns or the refusal. A slot configuration
// goes in; the origin, path, credentials, review list and send guard that come out depend on
// whether it names the managed service or an own provider. The fixture keeps the key store,
// consents and settings shared with the preparation, so a test can change them beforehand, during
// the key read through a hook, or afterwards to see the guard react. SetUp must install the host
// first, since nothing is prepared without it.
class Secrets final : public SecretPort {
 public:
  std::expected<std::optional<std::string>, std::string> get(
      std::string_view account) const override {
    if (on_get) on_get();
    if (fail) return std::unexpected(std::string("vault locked"));
    auto found = values.find(std::string(account));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, std::string> set(std::string_view account,
                                       std::string_view secret) const override {
    values[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view account) const override {
    values.erase(std::string(account));
    return {};
  }
  // Mutable because set and remove are const in the port, yet have to change the map.
  mutable std::map<std::string, std::string> values;
  bool fail = false;
  // Runs at the start of each read, before the failure flag and the lookup, so a test can change
  // other state in the middle of a preparation.
  std::function<void()> on_get;
};

// Lists mailboxes 1 to 3 at all times. A mailbox without a record answers nullopt, which is a
// successful answer and not an error; the tests use it for a mailbox that needs no Gmail consent.
class Consents final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    return std::vector<std::string>{"1", "2", "3"};
  }
  std::expected<std::optional<mail::AiConfig>, std::string> gmail_ai_consent_for_mailbox(
      std::string_view mailbox) const override {
    auto found = records.find(std::string(mailbox));
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  std::expected<bool, std::string> gmail_agent_ready() const override { return agent; }
  std::expected<bool, std::string> gmail_oauth_ai_paused() const override { return paused; }
  std::map<std::string, mail::AiConfig> records;
  bool agent = true;
  bool paused = false;
};

// An own provider. Its ID "prov" together with the assistant slot gives the key name
// "ai.assistant.prov" used in SetUp.
mail::SlotConfig own(std::string format = "openai_chat", std::string url = "https://p.test/v1/") {
  return {"prov", "model-1", std::move(url), std::move(format)};
}
// The managed service is named by the provider ID. The anthropic_messages format here is not what
// the prepared call uses; the first test expects openai_chat.
const mail::SlotConfig kManaged{"kiv-managed", "m-managed", "kiv-managed", "anthropic_messages"};

class PreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_->client.origin = "https://account.test/";
    account_->client.secrets = secrets_;
    ASSERT_TRUE(runtime_->store->installation.set(
        AiHostInstallation{"production", "inst-1", journal_, consents_}));
    // The blanks and the newline around the key are there to be trimmed: the prepared call must
    // carry "sk-own-key" alone.
    secrets_->values["ai.assistant.prov"] = "  sk-own-key \n";
  }

  // Built anew for each call, so it picks up the current runtime_ when a test has replaced it. It
  // holds a plain pointer to hooks_, which lives as long as the fixture.
  PreparationPorts back_end() {
    PreparationPorts b;
    b.execution = runtime_;
    b.config = &hooks_;
    b.package = std::make_shared<CorePackage>();
    return b;
  }
  std::expected<AiCallContext, AiError> prepare(std::string_view operation,
                                                const mail::SlotConfig& config,
                                                std::vector<std::string> mailboxes = {},
                                                ModelSlot slot = ModelSlot::assistant) {
    return prepare_ai_execution(back_end(), operation, slot, config, mailboxes);
  }
  void sign_in() {
    account_->set_session(StoredSession{"at-1", "rt-1", "dev", "u-1", "ann@example.test"});
  }
  // Replaces the whole stored configuration, so an empty list also clears the reviews a former
  // case left behind.
  void reviews(std::vector<std::string> ids) {
    mail::AiConfig c;
    c.cloudDataReviews = std::move(ids);
    ASSERT_TRUE(hooks_.set_ai_config(c));
  }
  // Counts only contexts that are still alive. A refused preparation may leave an expired entry
  // until a later creation sweeps it, and that is not a leaked context.
  std::size_t registered() {
    std::lock_guard lock(runtime_->registry.calls_mutex);
    std::size_t live = 0;
    for (auto& [id, weak] : runtime_->registry.calls) live += !weak.expired();
    return live;
  }

  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime_ =
      std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
  std::shared_ptr<Secrets> secrets_ = std::make_shared<Secrets>();
  std::shared_ptr<Consents> consents_ = std::make_shared<Consents>();
  AiHooks hooks_;
};

TEST_F(PreparationTest, OwnKeyAndManagedBindings) {
  auto byok = prepare("chat", own("anthropic_messages"));
  ASSERT_TRUE(byok) << byok.error().message;
  EXPECT_EQ(byok->host_config.authorization, "byok");
  EXPECT_EQ(byok->host_config.origin, "https://p.test");
  EXPECT_EQ(byok->host_config.base_path, "/v1");
  EXPECT_EQ(byok->host_config.api_key, "sk-own-key");
  EXPECT_EQ(byok->host_config.credential_source, nullptr);
  EXPECT_EQ(byok->protocol, "anthropic_messages");
  EXPECT_EQ(byok->model, "model-1");
  EXPECT_EQ(byok->response_mode, "json");
  EXPECT_EQ(byok->scope.principal, "local:inst-1");
  EXPECT_EQ(byok->scope.resource, "operation:chat");
  EXPECT_EQ(byok->scope.epoch, 1u);
  EXPECT_EQ(byok->journal, journal_);
  ASSERT_NE(byok->execution, nullptr);
  EXPECT_EQ(byok->execution->scope, byok->scope);

  sign_in();
  reviews({"r1", "r2"});
  secrets_->fail = true;  // the managed branch never reads a key
  auto managed = prepare("chat", kManaged);
  ASSERT_TRUE(managed) << managed.error().message;
  EXPECT_EQ(managed->host_config.authorization, "managed");
  EXPECT_EQ(managed->host_config.origin, "https://account.test");
  EXPECT_EQ(managed->host_config.base_path, "/api/v1/products/managed/v1");
  EXPECT_EQ(managed->host_config.product_key, "mail");
  EXPECT_EQ(managed->host_config.managed_token, "at-1");
  EXPECT_EQ(managed->host_config.api_key, std::nullopt);
  EXPECT_EQ(managed->host_config.data_review_ids, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_NE(managed->host_config.credential_source, nullptr);
  // The token is present twice: as the value read now, and through a source that can be asked
  // again later. An own key has no such source.
  EXPECT_EQ(managed->host_config.credential_source->get_managed_access_token(), "at-1");
  EXPECT_EQ(managed->protocol, "openai_chat");
  EXPECT_EQ(managed->scope.principal, "ann@example.test");
  ASSERT_NE(managed->host_config.send_guard, nullptr);
  EXPECT_EQ(managed->host_config.send_guard->check(), std::nullopt);
}

// Each row starts from the same clean state, changes one or two things and names the error
// expected. Where a row has more than one thing missing, the error also shows which check comes
// first: the blank model is reported although nobody is signed in, and the missing agent
// authorization although there are no reviews.
TEST_F(PreparationTest, RefusalsLeaveNoContext) {
  const AiError no_reviews{"AI_CLOUD_DATA_CONSENT", "请先在 AI 设置中确认云端邮件处理说明"};
  const AiError policy{"AI_GOOGLE_DATA_POLICY",
                       "Gmail AI requires consent for this mailbox and the current model"};
  // Same provider as own() but "model-2", so this consent does not cover a call with "model-1".
  mail::AiConfig other_model;
  other_model.assistant = own();
  other_model.assistant.modelId = "model-2";
  // Consents to "r9" only, while the settings in its row hold "r1". Nothing is common to both,
  // which leaves no review to send.
  mail::AiConfig consented;
  consented.assistant = own();
  consented.cloudDataReviews = {"r9"};
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string operation;
    mail::SlotConfig config;
    std::vector<std::string> mailboxes;
    AiError expected;
  } cases[] = {
      {"blank model, managed",
       [] {},
       "chat",
       {"kiv-managed", " \t", "kiv-managed", "kiv_managed"},
       {},
       {"INVALID_ARGUMENT", "请先选择模型"}},
      {"signed out",
       [] {},
       "test_connection",
       kManaged,
       {},
       {"AUTH_INVALID_TOKEN", "请先登录 KIV 账号"}},
      {"managed without reviews", [&] { sign_in(); }, "chat", kManaged, {}, no_reviews},
      {"agent authorization missing",
       [&] { sign_in(), consents_->agent = false; },
       "chat",
       kManaged,
       {},
       {"GMAIL_AGENT_AUTH_REQUIRED", "请先启用 Gmail AI 授权"}},
      {"blank endpoint",
       [] {},
       "chat",
       own("openai_chat", " "),
       {},
       {"INVALID_ARGUMENT", "请先选择服务商与端点"}},
      {"keychain fails",
       [&] { secrets_->fail = true; },
       "chat",
       own(),
       {},
       {"AI_UNAVAILABLE", "钥匙串不可用：vault locked"}},
      {"blank stored key",
       [&] { secrets_->values["ai.assistant.prov"] = " "; },
       "chat",
       own(),
       {},
       {"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}},
      {"summarizer has no key",
       [] {},
       "chat",
       own(),
       {},
       {"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}},
      {"consent for another model",
       [&] { consents_->records["2"] = other_model; },
       "chat",
       own(),
       {"1", "2"},
       policy},
      {"managed, no common review",
       [&] {
         // The record's model is switched to the managed one, so the model matches and only the
         // empty overlap of reviews can cause the refusal.
         sign_in(), reviews({"r1"}), consents_->records["1"] = consented;
         consents_->records["1"].assistant = kManaged;
       },
       "chat",
       kManaged,
       {"1"},
       policy},
      {"paused", [&] { consents_->paused = true; }, "chat", own(), {"1"}, policy},
  };
  // The state is shared by all rows, so each thing a row may alter is put back before arrange
  // runs; a new row that touches something else needs a reset here too.
  for (auto& c : cases) {
    secrets_->values = {{"ai.assistant.prov", "sk-own-key"}};
    account_->set_session(std::nullopt);
    consents_->records.clear();
    consents_->agent = true;
    consents_->paused = false;
    secrets_->fail = false;
    reviews({});
    c.arrange();
    // Only this row uses the summarizer slot. The stored key belongs to the assistant slot, and it
    // must not be borrowed for another one.
    const ModelSlot slot = std::string(c.label) == "summarizer has no key" ? ModelSlot::summarizer
                                                                           : ModelSlot::assistant;
    auto prepared = prepare(c.operation, c.config, c.mailboxes, slot);
    ASSERT_FALSE(prepared) << c.label;
    EXPECT_EQ(prepared.error(), c.expected) << c.label;
    // The preparation may have created a context before it was refused; none may still be alive
    // once the error is returned.
    EXPECT_EQ(registered(), 0u) << c.label;
  }
}

TEST_F(PreparationTest, ConsentedMailboxesKeepTheirCommonReviewsAndAreCheckedAgain) {
  sign_in();
  reviews({"r1", "r2", "r3"});
  mail::AiConfig first, second;
  first.assistant = second.assistant = kManaged;
  first.cloudDataReviews = {"r3", "r1"};
  second.cloudDataReviews = {"r1", "r2", "r3"};
  consents_->records["1"] = first;
  consents_->records["2"] = second;
  auto prepared = prepare("daily_digest", kManaged, {"1", "2", "3"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The settings allow r1, r2, r3; mailbox 1 allows r3 and r1, mailbox 2 all three. Common to them
  // are r1 and r3, in the order of the settings. Mailbox 3 has no record and does not narrow the
  // list.
  EXPECT_EQ(prepared->host_config.data_review_ids, (std::vector<std::string>{"r1", "r3"}));
  auto& guard = *prepared->host_config.send_guard;
  EXPECT_EQ(guard.check(), std::nullopt);

  // The request was prepared with r1 and r3, so losing r3 stops it. Losing only r2, as in the next
  // change, does not matter because r2 was never part of the request.
  consents_->records["2"].cloudDataReviews = {"r1"};
  EXPECT_EQ(guard.check(), "Gmail AI consent changed");
  consents_->records["2"].cloudDataReviews = {"r1", "r3"};
  EXPECT_EQ(guard.check(), std::nullopt);
  // The guard reads the source again at each check, so it refuses while the authorization is off
  // and passes once it is back.
  consents_->agent = false;
  EXPECT_EQ(guard.check(), "Gmail OAuth agent authorization is required");
  consents_->agent = true;
  consents_->paused = true;
  EXPECT_EQ(guard.check(), "Gmail OAuth AI is currently paused");
  consents_->paused = false;
  // Mailbox 3 had no record from the start and was accepted; mailbox 1 had one at preparation, so
  // its disappearance counts as a change.
  consents_->records.erase("1");
  EXPECT_EQ(guard.check(), "Gmail AI consent changed");

  // The probe skips every consent and takes an empty review list.
  reviews({});
  consents_->agent = false;
  auto probe = prepare("test_connection", kManaged, {});
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_TRUE(probe->host_config.data_review_ids.empty());
  EXPECT_EQ(probe->host_config.send_guard, nullptr);
}

TEST_F(PreparationTest, AnEpochMovedWhileTheKeyIsReadCancelsThePreparation) {
  // The first read is the key's (the origin it is bound to is read next).
  secrets_->on_get = [&, fired = false]() mutable {
    if (!std::exchange(fired, true)) cancel_all_ai_operations(*runtime_);
  };
  // The cancel moves the epoch from 1 to 2 while the key is being read, so the work begun under
  // epoch 1 must be refused although the key itself was found.
  auto prepared = prepare("chat", own());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), (AiError{"AI_CANCELLED", "Authorization changed during call setup"}));
  secrets_->on_get = nullptr;
  auto next = prepare("chat", own());
  ASSERT_TRUE(next) << next.error().message;
  // Epoch 2 shows that the hook cancelled exactly once, and that a fresh preparation works under
  // the new epoch.
  EXPECT_EQ(next->scope.epoch, 2u);
}

TEST_F(PreparationTest, WithoutTheHostNothingIsPrepared) {
  // Replaces the runtime SetUp had opened. The key is still stored, so the missing installation is
  // the only obstacle.
  runtime_ = std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  auto prepared = prepare("chat", own());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "AI_HOST") << prepared.error().message;
}

}  // namespace
}  // namespace kiv::ai
