/*
 * Checks how JSON parameters become typed records: each literal goes through a strict JSON parse
 * and then through the parser of the record under test. Records are tried both as objects and as
 * positional arrays, and the shorter array form carries many of the edge cases. Accepted input is
 * checked field by field, while refused input is only required to fail, whatever its message.
 * Limits are parsed as requested and turned into usable numbers by a separate call to
 * effective_limits.
 */
#include "kiv-core-app-server/contract_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kiv::core {
namespace {

// A literal that is not valid JSON fails the test here and yields null. Without that check, a typo
// in a refusal case would pass unnoticed, since the record parser would refuse the null as well.
json::Value parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

const std::string kScope =
    R"({"product":"mail","environment":"desktop","principal":"u","resource":"acct","epoch":3})";

// `extra_members` is spliced in just before the closing brace, so it must begin with a comma.
// `scope` replaces the whole scope value and must be JSON text itself.
std::string open_params(std::string_view extra_members = "", std::string_view scope = kScope) {
  return std::string(R"({"scope":)") + std::string(scope) +
         R"(,"origin":"https://api.example","provider":{"protocol":"openai_chat","model":"m",)"
         R"("response_mode":"json"},"authorization":"managed")" +
         std::string(extra_members) + "}";
}

TEST(ContractRecords, ScopeForms) {
  auto object = parse_product_scope(parse(kScope));
  ASSERT_TRUE(object.has_value()) << object.error().message;
  auto array = parse_product_scope(parse(R"(["mail","desktop","u","acct",3])"));
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(*object, *array);
  // The written members come out in alphabetical order, although the input began with "product".
  EXPECT_EQ(
      json::write_sorted_compact(product_scope_json(*object)),
      R"({"environment":"desktop","epoch":3,"principal":"u","product":"mail","resource":"acct"})");

  // One element too few, one too many, two values that are neither object nor array, and an object
  // with an unknown member.
  for (std::string_view bad : {R"(["mail","desktop","u","acct"])",
                               R"(["mail","desktop","u","acct",3,4])", R"("mail")", "null",
                               R"({"product":"mail","environment":"desktop","principal":"u",)"
                               R"("resource":"acct","epoch":3,"x":1})"})
    EXPECT_FALSE(parse_product_scope(parse(bad)).has_value()) << bad;
}

TEST(ContractRecords, EpochRange) {
  // The epoch is pasted in as raw text, so spellings such as -0 and 7e0 reach the parser exactly
  // as written.
  auto with_epoch = [](std::string_view epoch) {
    return parse_product_scope(
        parse(std::string(R"(["p","e","u","r",)") + std::string(epoch) + "]"));
  };
  // This is 2^64 - 1, the largest value the epoch can hold; the first refused value below is one
  // higher.
  auto max = with_epoch("18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->epoch, UINT64_MAX);
  // Spelling matters as well as value: 7.0 and 7e0 equal seven but are refused, as is -0.
  for (std::string_view bad : {"18446744073709551616", "-1", "-0", "7.0", "7e0", R"("7")", "null"})
    EXPECT_FALSE(with_epoch(bad).has_value()) << bad;
}

TEST(ContractRecords, SessionOpenParams) {
  auto plain = parse_session_open_params(parse(open_params()));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_TRUE(plain->tools.empty());
  // With no limits given, the defaults are 8 tool rounds, 1 authorization refresh and 300000 ms.
  EXPECT_EQ(effective_limits(plain->limits), (EffectiveLimits{8, 1, 300000}));
  EXPECT_EQ(plain->authorization, AuthorizationKind::managed);

  // A tool may also be an object or an array. Its schema may be null but not absent, as a refused
  // case below shows.
  auto tools = parse_session_open_params(parse(open_params(
      R"(,"tools":[{"name":"t","description":"d","parameters_schema":null},["u","e",{"type":"object"}]])")));
  ASSERT_TRUE(tools.has_value()) << tools.error().message;
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_TRUE(tools->tools[0].parameters_schema.is_null());
  EXPECT_EQ(tools->tools[1].name, "u");

  auto empty_tools = parse_session_open_params(parse(open_params(R"(,"tools":[])")));
  ASSERT_TRUE(empty_tools.has_value());
  EXPECT_TRUE(empty_tools->tools.empty());

  // The positions are scope, origin, provider, authorization, then tools and limits; the last two
  // may be left off.
  auto array_form = parse_session_open_params(
      parse(R"([["p","e","u","r",1],"http://x",["anthropic_messages","m",{"sse":null}],"byok"])"));
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  EXPECT_EQ(array_form->provider.protocol, WireProtocol::anthropic_messages);
  EXPECT_EQ(array_form->provider.response_mode, ResponseMode::sse);
  EXPECT_EQ(array_form->authorization, AuthorizationKind::byok);

  // Null does not stand for an absent member here: "tools":null and "limits":null are both
  // refused. 4294967296 is 2^32, one more than 32 unsigned bits hold. The last two arrays are one
  // element too short and one too long.
  const std::vector<std::string> refused = {
      open_params(R"(,"extra":1)"),
      open_params("", R"({"product":"p","environment":"e","principal":"u","resource":"r",)"
                      R"("epoch":1,"x":0})"),
      open_params(R"(,"tools":null)"),
      open_params(R"(,"tools":{})"),
      open_params(R"(,"tools":[{"name":"t","description":"d"}])"),
      open_params(R"(,"tools":[{"name":"t","description":"d","parameters_schema":{},"x":1}])"),
      open_params(R"(,"limits":null)"),
      open_params(R"(,"limits":[])"),
      open_params(R"(,"limits":{"max_tool_rounds":1,"other":2})"),
      open_params(R"(,"limits":{"max_auth_refreshes":4294967296})"),
      R"([["p","e","u","r",1],"http://x",["openai_chat","m","json"]])",
      R"([["p","e","u","r",1],"http://x",["openai_chat","m","json"],"managed",[],{},1])",
  };
  for (const auto& text : refused)
    EXPECT_FALSE(parse_session_open_params(parse(text)).has_value()) << text;
}

TEST(ContractRecords, Enumerations) {
  auto mode = [](std::string_view value) {
    return parse_session_open_params(
        parse(std::string(R"([["p","e","u","r",1],"http://x",["openai_responses","m",)") +
              std::string(value) + R"(],"managed"])"));
  };
  // An enumeration value may be a plain string or an object whose single member is named after the
  // value and holds null. The list below breaks that form with a non-null value, two members, no
  // members and the wrong letter case.
  auto sse = mode(R"({"sse":null})");
  ASSERT_TRUE(sse.has_value()) << sse.error().message;
  EXPECT_EQ(sse->provider.response_mode, ResponseMode::sse);
  EXPECT_EQ(sse->provider.protocol, WireProtocol::openai_responses);
  for (std::string_view bad :
       {R"({"sse":{}})", R"({"json":null,"sse":null})", "{}", R"("SSE")", "1", "null"})
    EXPECT_FALSE(mode(bad).has_value()) << bad;
  EXPECT_FALSE(
      parse_session_open_params(
          parse(R"([["p","e","u","r",1],"http://x",["OpenAI_chat","m","json"],"managed"])"))
          .has_value());
}

TEST(ContractRecords, EffectiveLimits) {
  struct Case {
    std::string limits;
    EffectiveLimits expected;
  };
  // Each limit is settled alone. Values above the ceiling are lowered, so 40, 7 and 900000 become
  // 16, 3 and 600000. Zero is kept as zero, while null or an absent member takes the default, as
  // in 8, 1, 1500.
  const std::vector<Case> cases = {
      {"{}", {8, 1, 300000}},
      {"[null,null,null]", {8, 1, 300000}},
      {R"({"max_tool_rounds":40,"max_auth_refreshes":7,"host_timeout_ms":900000})",
       {16, 3, 600000}},
      {R"({"max_tool_rounds":0,"max_auth_refreshes":0,"host_timeout_ms":0})", {0, 0, 0}},
      {R"({"max_tool_rounds":null,"host_timeout_ms":1500})", {8, 1, 1500}},
      {"[3,2,1]", {3, 2, 1}},
  };
  for (const auto& c : cases) {
    auto params = parse_session_open_params(parse(open_params(R"(,"limits":)" + c.limits)));
    ASSERT_TRUE(params.has_value()) << c.limits << ": " << params.error().message;
    EXPECT_EQ(effective_limits(params->limits), c.expected) << c.limits;
  }
}

TEST(ContractRecords, ReferenceAndBlankIds) {
  auto ref = parse_reference(parse(std::string(R"({"session_id":" s ","scope":)") + kScope + "}"));
  ASSERT_TRUE(ref.has_value()) << ref.error().message;
  // The spaces around the id survive parsing; blankness is a separate question that does not alter
  // the id.
  EXPECT_EQ(ref->session_id, " s ");
  EXPECT_FALSE(is_blank_session_id(ref->session_id));
  EXPECT_TRUE(is_blank_session_id("   "));
  // U+3000 is the ideographic space, so the blank test must look beyond ASCII white space.
  EXPECT_TRUE(is_blank_session_id("\u3000"));
  EXPECT_FALSE(parse_reference(parse(R"({"session_id":"s"})")).has_value());
  EXPECT_FALSE(parse_reference(parse(std::string(R"({"session_id":1,"scope":)") + kScope + "}"))
                   .has_value());
}

TEST(ContractRecords, WireResponse) {
  // 65535 is the largest 16-bit value. The status is bounded by that width and not by the range of
  // HTTP codes, so 65536 and -1 are refused.
  auto max = parse_wire_response(parse(R"({"status":65535,"response_mode":"sse","body":"x"})"));
  ASSERT_TRUE(max.has_value()) << max.error().message;
  EXPECT_EQ(max->status, 65535);
  EXPECT_EQ(max->response_mode, ResponseMode::sse);
  // The string "200" is not converted to a number, the body must be present even when empty, and
  // an unknown member such as "headers" is refused.
  for (std::string_view bad : {R"({"status":65536,"response_mode":"json","body":""})",
                               R"({"status":-1,"response_mode":"json","body":""})",
                               R"({"status":"200","response_mode":"json","body":""})",
                               R"({"status":200,"response_mode":"json"})",
                               R"({"status":200,"response_mode":"json","body":"","headers":{}})"})
    EXPECT_FALSE(parse_wire_response(parse(bad)).has_value()) << bad;
}

}  // namespace
}  // namespace kiv::core
