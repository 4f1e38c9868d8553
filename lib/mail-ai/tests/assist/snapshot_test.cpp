// The summarizer slot and glossary copies: the refusal without a model,
// the lock failure and the copy's independence from later settings.
#include "mail-ai/assist/snapshot.h"

#include <gtest/gtest.h>

namespace kiv::ai {
namespace {

// A back end whose configuration the test sets without validation.
class ConfiguredHooks : public AiHooks {
 public:
  std::expected<mail::AiConfig, AiError> get_ai_config() const override { return config; }
  mail::AiConfig config;
};

TEST(AiSnapshotTest, SummarizerSlot) {
  ConfiguredHooks hooks;
  hooks.config.summarizer = {"openai", "", "https://api.example.test/v1", "openai"};
  EXPECT_EQ(snapshot_ai_model_config(hooks).error(),
            ai_error_new("INVALID_ARGUMENT",
                         "请先在 AI 设置中配置摘要模型（分类/摘要/改写/润色/翻译使用该槽位）"));
  hooks.config.summarizer = {"", "m1", "", ""};
  auto taken = snapshot_ai_model_config(hooks);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->modelId, "m1");
  hooks.config.summarizer.modelId = "m2";
  EXPECT_EQ(taken->modelId, "m1") << "the copy does not follow the settings";

  AiHooks poisoned;
  poisoned.poison_ai_config();
  EXPECT_EQ(snapshot_ai_model_config(poisoned).error(), ai_error_new("INTERNAL", "lock"));
}

TEST(AiSnapshotTest, Glossary) {
  AiHooks hooks;
  EXPECT_TRUE(snapshot_glossary_terms(hooks).empty());
  hooks.set_glossary({{"KIV", "KIV"}, {"邮件", "mail"}});
  auto terms = snapshot_glossary_terms(hooks);
  hooks.set_glossary({});
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[1], (GlossaryTerm{"邮件", "mail"}));
}

}  // namespace
}  // namespace kiv::ai
