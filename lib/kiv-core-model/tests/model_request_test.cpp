/*
 * Checks the steps that come before any provider's body is built: validating a request,
 * recognising tool calls stored as JSON in an assistant message, and choosing the model id. Each
 * test calls one free function on values built in place, so the tests share no state and can run
 * in any order.
 */
#include "kiv-core-model/model_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kiv::model {
namespace {

// Gives one message per role with empty content, so only the role, the message count or the
// temperature can cause a refusal.
ModelRequest with_roles(std::initializer_list<const char*> roles) {
  ModelRequest request;
  for (const char* role : roles) request.messages.push_back(ModelMessage{role, "", ""});
  return request;
}

// The first two rows pair bad messages with a temperature of 9.0 and expect the message error,
// which pins that messages are checked before the temperature. The second row has two empty roles
// and names index 1: positions count from zero and the first bad one is reported.
TEST(ModelRequestValidation, RefusesInOrder) {
  struct Case {
    ModelRequest request;
    std::optional<double> temperature;
    const char* message;  // nullptr: accepted
  };
  // NaN compares false with both bounds, so a check written as "below 0 or above 2" would let it
  // through; its row guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {with_roles({}), 9.0, "messages must not be empty"},
      {with_roles({"system", "", ""}), 9.0, "message[1] role must not be empty"},
      {with_roles({"user"}), 0.0, nullptr},
      {with_roles({"user"}), -0.0, nullptr},
      {with_roles({"user"}), 2.0, nullptr},
      {with_roles({"user"}), std::nullopt, nullptr},
      {with_roles({"user"}), 2.5, "temperature must be in [0.0, 2.0], got 2.5"},
      {with_roles({"user"}), 3.0, "temperature must be in [0.0, 2.0], got 3"},
      {with_roles({"user"}), -0.25, "temperature must be in [0.0, 2.0], got -0.25"},
      {with_roles({"user"}), nan, "temperature must be in [0.0, 2.0], got NaN"},
      {with_roles({"user"}), inf, "temperature must be in [0.0, 2.0], got inf"},
      {with_roles({"user"}), -inf, "temperature must be in [0.0, 2.0], got -inf"},
      {with_roles({"user"}), 1e21, "temperature must be in [0.0, 2.0], got 1000000000000000000000"},
  };
  // The reference is not const because the row's temperature is written into its request here.
  for (auto& c : cases) {
    c.request.temperature = c.temperature;
    auto result = validate_model_request(c.request);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error(), provider_error(c.message));
    }
  }
}

TEST(ModelRequestValidation, EmptyContentPasses) {
  ModelRequest request;
  request.messages.push_back(ModelMessage{"user", "", ""});
  EXPECT_TRUE(validate_model_request(request).has_value());
}

TEST(AssistantToolCalls, RecognisesOnlyTheToolCallForm) {
  for (const char* absent :
       {"plain text", R"({"tool_calls":[]})", R"({"tool_calls":{}})", R"([{"tool_calls":[{}]}])",
        R"({"tool_calls":[{}]} trailing)", R"({"content":"x"})", ""}) {
    EXPECT_FALSE(parse_assistant_tool_calls(absent).has_value()) << absent;
  }
  // Surrounding whitespace is accepted while trailing text is not, and empty content comes back as
  // null rather than as an empty string.
  auto empty_content = parse_assistant_tool_calls(R"(  {"content":"","tool_calls":[{}]}  )");
  ASSERT_TRUE(empty_content.has_value());
  EXPECT_TRUE(empty_content->content.is_null());
  ASSERT_EQ(empty_content->tool_calls.size(), 1u);
  EXPECT_EQ(empty_content->tool_calls[0], json::Value::object());

  // Entries of the list are not checked here: the number 1 counts as a call, so a caller must not
  // assume objects.
  auto with_text =
      parse_assistant_tool_calls(R"({"content":"Looking","tool_calls":[1,{"id":"c"}]})");
  ASSERT_TRUE(with_text.has_value());
  EXPECT_EQ(with_text->content, "Looking");
  EXPECT_EQ(with_text->tool_calls.size(), 2u);

  // Content that is not a string does not spoil the recognition; it is dropped to null and the
  // calls are kept.
  for (const char* non_text :
       {R"({"content":5,"tool_calls":[{}]})", R"({"content":null,"tool_calls":[{}]})",
        R"({"content":{},"tool_calls":[{}]})"}) {
    auto parsed = parse_assistant_tool_calls(non_text);
    ASSERT_TRUE(parsed.has_value()) << non_text;
    EXPECT_TRUE(parsed->content.is_null()) << non_text;
  }
}

TEST(ModelId, OptionsThenRequestThenDefault) {
  ModelRequest request;
  ProviderOptions options;
  EXPECT_EQ(select_model_id(request, options, "fallback"), "fallback");
  request.model = "from-request";
  EXPECT_EQ(select_model_id(request, options, "fallback"), "from-request");
  // A model that is set but empty still beats the request's, so being set is what counts, not
  // having text.
  options.model = "";
  EXPECT_EQ(select_model_id(request, options, "fallback"), "");
}

}  // namespace
}  // namespace kiv::model
