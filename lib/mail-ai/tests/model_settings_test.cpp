// The model configuration and settings the AI back end keeps: replacement
// after validation, cancelling on a changed review list, the poisoned lock,
// the settings import and export, and the idle selection.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mail-ai/ai_hooks.h"

namespace kiv::ai {
namespace {

class ReviewCountingHooks : public AiHooks {
 public:
  void cancel_all_ai_operations() override { ++cancelled; }
  int cancelled = 0;
};

mail::SlotConfig ms_byok() {
  return {"openai", "gpt-4o-mini", "https://api.openai.com/v1", "openai_chat"};
}

mail::AiConfig ms_with_reviews(std::vector<std::string> reviews) {
  mail::AiConfig c;
  c.assistant = ms_byok();
  c.cloudDataReviews = std::move(reviews);
  return c;
}

TEST(ModelConfigHooks, ChangedReviewListCancelsEveryOperation) {
  ReviewCountingHooks hooks;
  EXPECT_EQ(hooks.get_ai_config(), mail::AiConfig{});
  ASSERT_TRUE(hooks.set_ai_config(ms_with_reviews({"a", "b"})));
  EXPECT_EQ(hooks.cancelled, 1);
  // Same list in the same order, a changed slot: nothing cancelled.
  mail::AiConfig same = ms_with_reviews({"a", "b"});
  same.assistant.modelId = "other";
  ASSERT_TRUE(hooks.set_ai_config(same));
  EXPECT_EQ(hooks.cancelled, 1);
  EXPECT_EQ(hooks.get_ai_config()->assistant.modelId, "other");
  // Reordering counts as a change.
  ASSERT_TRUE(hooks.set_ai_config(ms_with_reviews({"b", "a"})));
  EXPECT_EQ(hooks.cancelled, 2);
  // A refused configuration changes and cancels nothing.
  auto refused = hooks.set_ai_config(ms_with_reviews({"bad id"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            ai_error_new("INVALID_ARGUMENT", "Invalid cloud data review identifiers"));
  EXPECT_EQ(hooks.cancelled, 2);
  EXPECT_EQ(hooks.get_ai_config()->cloudDataReviews, (std::vector<std::string>{"b", "a"}));
}

TEST(ModelConfigHooks, PoisonedLockIsInternal) {
  ReviewCountingHooks hooks;
  hooks.poison_ai_config();
  const AiError broken = ai_error_new("INTERNAL", "配置状态异常，请重启应用");
  EXPECT_EQ(hooks.get_ai_config().error(), broken);
  EXPECT_EQ(hooks.set_ai_config(ms_with_reviews({"a"})).error(), broken);
  EXPECT_EQ(hooks.cancelled, 0);
  // Validation comes first.
  EXPECT_EQ(hooks.set_ai_config(ms_with_reviews({""})).error().code, "INVALID_ARGUMENT");
  // The export leaves the member out; the import leaves it alone.
  EXPECT_FALSE(hooks.export_hook_settings_state().modelConfig);
  hooks.load_hook_settings_state(AiSettingsRecord{ms_with_reviews({"a"}), {}, {}, {}, {}});
  EXPECT_EQ(hooks.cancelled, 0);
}

TEST(ModelConfigHooks, ImportAdoptsWhatItAcceptsAndExportGivesItBack) {
  ReviewCountingHooks hooks;
  AiSettingsRecord record;
  record.modelConfig = ms_with_reviews({"r1"});
  record.notifyStrictness = "contactsOnly";
  record.glossary = std::vector<GlossaryTerm>{{"a", "b"}, {"", " c "}};
  record.autonomy = json::Value{{"level", "x"}};
  record.rebuildCursor = RebuildCursor{"m", 1, 2, 3, false};
  hooks.load_hook_settings_state(record);
  // Consent withdrawn or granted by an import stops running work as well.
  EXPECT_EQ(hooks.cancelled, 1);
  AiSettingsRecord exported = hooks.export_hook_settings_state();
  EXPECT_EQ(exported.modelConfig, record.modelConfig);
  EXPECT_EQ(exported.notifyStrictness, "contactsOnly");
  EXPECT_EQ(exported.glossary, record.glossary);
  EXPECT_EQ(exported.rebuildCursor, record.rebuildCursor);
  // A stored autonomy that does not read leaves the initial config.
  ASSERT_TRUE(exported.autonomy);
  EXPECT_EQ(json::write_ordered(*exported.autonomy), R"({"level":null,"whitelist":[]})");

  // An invalid configuration and an unknown strictness are ignored.
  AiSettingsRecord bad;
  bad.modelConfig = ms_with_reviews({"r 2"});
  bad.notifyStrictness = "Smart";
  bad.glossary = std::vector<GlossaryTerm>{};
  hooks.load_hook_settings_state(bad);
  EXPECT_EQ(hooks.cancelled, 1);
  exported = hooks.export_hook_settings_state();
  EXPECT_EQ(exported.modelConfig, record.modelConfig);
  EXPECT_EQ(exported.notifyStrictness, "contactsOnly");
  EXPECT_EQ(exported.glossary, std::vector<GlossaryTerm>{});
}

TEST(IdleSelection, WholeDaysOfAtLeastThree) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t day = 86400;
  std::vector<IdleEntry> entries = {
      {"a", "1", "x", now - 3 * day, 7},      // exactly three days
      {"b", "2", "y", now - 3 * day + 1, 8},  // one second short
      {"c", "3", "z", now - 10 * day - 5, 9},
      {"d", "4", "w", now + 5 * day, 1},  // in the future
  };
  EXPECT_EQ(AiHooks{}.select_idle_entries(entries, now),
            (std::vector<IdleSelection>{{"a", "1", "x", 3, 7}, {"c", "3", "z", 10, 9}}));
  // Far apart clocks do not overflow.
  EXPECT_EQ(select_idle_entries({{"e", "", "", std::numeric_limits<std::int64_t>::min(), 2}},
                                std::numeric_limits<std::int64_t>::max())
                .front()
                .idle_days,
            std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace kiv::ai
