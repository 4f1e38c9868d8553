// The rules a model configuration must pass before it is put in force, and
// the reading edges of its JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "mail-core/model_config.h"

namespace kiv::mail {
namespace {

// A slot with its four fields filled, in the order provider, model, endpoint, format. The rows
// below spoil one field at a time, so the refusal can come from that field alone.
SlotConfig mc_byok() {
  return {"openai", "gpt-4o-mini", "https://api.openai.com/v1", "openai_chat"};
}
// Provider, endpoint and format all carry the managed marks; the model is left open so that a
// blank one can be tried.
SlotConfig mc_managed(std::string model = "kiv-default") {
  return {"kiv-managed", std::move(model), "kiv-managed", "kiv_managed"};
}

struct ConfigValidationCase {
  const char* name;
  AiConfig config;
  const char* refusal;  // nullptr: passes
};

// Gives distinct, short ids from r0 upwards, so a list of 33 can fail by its number alone.
std::vector<std::string> mc_ids(std::size_t n, const std::string& stem = "r") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(ModelConfigValidation, TableOfConfigurations) {
  const char* kReviews = "Invalid cloud data review identifiers";
  const char* kVector = "KIV 托管尚未开放向量计量，请为语义搜索配置 BYOK";
  const char* kManaged = "请选择 KIV 托管模型，托管端点由 KIV 管理";
  // Four empty fields mean an unused slot, which passes. A single space already makes the slot
  // count as configured, and the check for blanks then stops at the first field, the provider.
  const SlotConfig spaces{" ", " ", " ", " "};
  SlotConfig leading_space = mc_byok();
  // The provider is compared without trimming, so this one is an ordinary provider and passes with
  // the other fields filled.
  leading_space.providerId = " kiv-managed";
  SlotConfig leading_space_marked = leading_space;
  // The managed format is enough to put the slot under the managed rules, and there the provider
  // with its leading space no longer fits.
  leading_space_marked.format = "kiv_managed";
  SlotConfig managed_endpoint_only = mc_byok();
  // The endpoint alone marks a slot as managed too, even with another provider and format.
  managed_endpoint_only.baseUrl = "kiv-managed";
  SlotConfig no_endpoint = mc_byok();
  no_endpoint.baseUrl = "\t\xe3\x80\x80";  // tab and ideographic space: blank
  SlotConfig no_format = mc_byok();
  no_format.format = "";
  SlotConfig no_model = mc_byok();
  no_model.modelId = "";

  // Each configuration lists assistant, summarizer, embedding and review ids, and the ids are
  // checked before the slots. Slots are then judged in that order: with a faulty assistant and a
  // managed embedding, the assistant is reported. An id has 1 to 128 bytes, and {""} is a list
  // with one empty id, not an empty list.
  const std::vector<ConfigValidationCase> cases = {
      {"default", {}, nullptr},
      {"empty slots pass everywhere, embedding too", {{}, {}, {}, {}}, nullptr},
      {"one space each counts as configured",
       {spaces, {}, {}, {}},
       "assistant 槽位配置不完整：缺少服务商"},
      {"32 review ids", {{}, {}, {}, mc_ids(32)}, nullptr},
      {"33 review ids", {{}, {}, {}, mc_ids(33)}, kReviews},
      {"128-byte id", {{}, {}, {}, {std::string(128, 'a')}}, nullptr},
      {"129-byte id", {{}, {}, {}, {std::string(129, 'a')}}, kReviews},
      {"empty id", {{}, {}, {}, {""}}, kReviews},
      {"letters digits : . - _", {{}, {}, {}, {"aZ09:.-_"}}, nullptr},
      {"space in id", {{}, {}, {}, {"a b"}}, kReviews},
      {"slash in id", {{}, {}, {}, {"a/b"}}, kReviews},
      {"at sign in id", {{}, {}, {}, {"a@b"}}, kReviews},
      {"non-ASCII letter in id", {{}, {}, {}, {"\xc3\xa9"}}, kReviews},
      {"review ids come before slots", {spaces, {}, {}, {"a b"}}, kReviews},
      {"managed assistant", {mc_managed(), {}, {}, {}}, nullptr},
      {"managed blank model", {mc_managed(" "), {}, {}, {}}, kManaged},
      {"managed summarizer", {{}, mc_managed(), {}, {}}, nullptr},
      {"managed embedding", {{}, {}, mc_managed(), {}}, kVector},
      {"managed endpoint, other provider, assistant",
       {managed_endpoint_only, {}, {}, {}},
       kManaged},
      {"managed endpoint, other provider, summarizer",
       {{}, managed_endpoint_only, {}, {}},
       kManaged},
      {"managed endpoint, other provider, embedding", {{}, {}, managed_endpoint_only, {}}, kVector},
      {"' kiv-managed' is not managed", {leading_space, {}, {}, {}}, nullptr},
      {"' kiv-managed' with a managed format", {leading_space_marked, {}, {}, {}}, kManaged},
      {"summarizer without endpoint",
       {{}, no_endpoint, {}, {}},
       "summarizer 槽位配置不完整：缺少端点"},
      {"embedding without format",
       {{}, {}, no_format, {}},
       "embedding 槽位配置不完整：缺少协议格式"},
      {"assistant without model", {no_model, {}, {}, {}}, "assistant 槽位配置不完整：缺少模型"},
      {"first failing slot decides",
       {no_model, {}, mc_managed(), {}},
       "assistant 槽位配置不完整：缺少模型"},
      {"everything filled", {mc_byok(), mc_byok(), mc_byok(), {"review-1"}}, nullptr},
  };
  for (const ConfigValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_ai_config(c.config);
    if (c.refusal) {
      // Stops the row's test here on success, because error() may be read only from a failed
      // result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // on a result that passed.
      EXPECT_TRUE(result) << result.error();
    }
  }
}

TEST(ModelConfigJson, ReadingEdges) {
  const std::string slot = R"({"providerId":"","modelId":"","baseUrl":"","format":""})";
  // The outer braces are left off so that the cases below can add members after the three slots.
  const std::string three =
      "\"assistant\":" + slot + ",\"summarizer\":" + slot + ",\"embedding\":" + slot;
  // An empty list of reviews is not written at all, and the slots come out in a fixed order.
  EXPECT_EQ(serialize_ai_config(AiConfig{}), "{" + three + "}");

  // An unknown member is ignored, and missing reviews read as an empty list.
  auto extra = deserialize_ai_config("{" + three + ",\"other\":1}");
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->cloudDataReviews.empty());

  // Leaving the reviews out is accepted, but an explicit null is not a list and fails the whole
  // reading.
  EXPECT_FALSE(deserialize_ai_config("{" + three + ",\"cloudDataReviews\":null}"));
  // Arrays are read by position: the outer one holds the three slots, with the reviews left out at
  // the end, and each inner one the four texts in field order.
  auto arrays = deserialize_ai_config(R"([["a","b","c","d"],["","","",""],["","","",""]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->assistant, (SlotConfig{"a", "b", "c", "d"}));
  // A null text is not an empty one.
  EXPECT_FALSE(deserialize_ai_config(
      R"({"assistant":{"providerId":"","modelId":"","baseUrl":null,"format":""},"summarizer":)" +
      slot + ",\"embedding\":" + slot + "}"));
}

}  // namespace
}  // namespace kiv::mail
