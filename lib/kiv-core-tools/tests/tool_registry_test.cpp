/*
 * Tests the two stages of a tool registry: building it from declarations, which refuses bad names
 * and schemas, and validating the calls of a model's reply against it. Validation also takes a set
 * of call ids that the caller owns and passes again for each round, so the tests choose between a
 * fresh set and a shared one. Tools are declared through a small helper that parses the schema
 * from JSON text.
 */
#include "kiv-core-tools/tool_registry.h"

#include "kiv-core-model/wire_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::tools {
namespace {

model::ProductToolDeclaration tool(std::string name, const std::string& schema) {
  return {std::move(name), "", json::Value::parse(schema)};
}

// Reduces the result to success or failure, so a refused row does not show which rule refused it;
// each row should break just one.
bool builds(std::vector<model::ProductToolDeclaration> tools) {
  return ToolRegistry::build(tools).has_value();
}

// Names are compared byte for byte, so " search" and "search" are two tools, yet a name made only
// of white space is refused. The bytes E3 80 80 are U+3000, the ideographic space, so the blank
// test must go beyond ASCII. An empty list of tools builds.
TEST(ToolRegistry, BuildRefusesBadNamesAndSchemas) {
  EXPECT_TRUE(builds({}));
  EXPECT_TRUE(builds({tool("search", "true"), tool("Search", "true")}));  // case matters
  EXPECT_TRUE(builds({tool(" search", "{}"), tool("search", "{}")}));     // so do spaces
  EXPECT_FALSE(builds({tool("search", "true"), tool("search", "{}")}));
  EXPECT_FALSE(builds({tool(" ", "true")}));
  EXPECT_FALSE(builds({tool("\xE3\x80\x80", "true")}));
  // The first three are JSON but neither an object nor a boolean, the only forms a schema may
  // take. The last hides its external reference inside a property, so references must be checked
  // throughout the schema when building.
  for (const char* bad :
       {"null", "5", "\"object\"", R"({"type":"text"})", R"({"format":"no-such-format"})",
        R"({"$ref":"https://example.invalid/other.json"})",
        R"({"properties":{"a":{"$ref":"other.json#/x"}}})"})
    EXPECT_FALSE(builds({tool("t", bad)})) << bad;
  // A refused declaration ends the build even when later ones are fine.
  EXPECT_FALSE(builds({tool("a", "null"), tool("b", "true")}));
}

TEST(ToolRegistry, ExternalReferencesAreNeverFetched) {
  // Calls the refusal directly, since the builds above show only that a build failed and not why.
  auto refused = refuse_external_schema("https://example.invalid/x.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "external schema references are disabled");
  // Meta-schema references resolve from the embedded copies.
  EXPECT_TRUE(builds({tool("t", R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})")}));
}

// One reply with all its calls; accepted speaks for the reply as a whole, because a single bad
// call refuses it.
struct CallCase {
  const char* name;
  std::vector<ModelToolCall> calls;
  bool accepted;
};

TEST(ToolRegistry, ValidatesEveryCallOfAReply) {
  // The vector of declarations is gone after this statement, so the registry must hold whatever it
  // needs from it.
  auto registry = ToolRegistry::build(std::vector{
      tool("search",
           R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"},
               "to":{"type":"string","format":"email"}}})"),
      tool("any", "true"), tool("never", "false"),
      tool("defs",
           R"({"$ref":"#/$defs/args","$defs":{"args":{"type":"object","required":["id"]}}})"),
      // "dependencies" means nothing in 2020-12, so {"a":1} passes.
      tool("draft7", R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",
                         "dependencies":{"a":["b"]}})"),
      tool("open", "{}")});
  ASSERT_TRUE(registry);
  // Rows on "any" use the schema true, so a refusal there comes from the registry's own rules,
  // such as arguments having to be an object. In the duplicate member row "q" is first 1 and then
  // "x"; it passes only if the last value wins, as the schema wants a string. The depth rows count
  // the outer object: 1 + 127 arrays is 128 levels and refused, 1 + 126 is 127 and accepted.
  const CallCase cases[] = {
      {"valid", {{"1", "search", R"({"q":"x"})"}}, true},
      {"surrounding white space", {{"1", "search", " \n{\"q\":\"x\"}\r\n\t"}}, true},
      {"required member missing", {{"1", "search", R"({"p":"x"})"}}, false},
      {"format email", {{"1", "search", R"({"q":"x","to":"not-an-address"})"}}, false},
      {"format email ok", {{"1", "search", R"({"q":"x","to":"a@example.com"})"}}, true},
      {"true schema, empty object", {{"1", "any", "{}"}}, true},
      {"true schema, empty array", {{"1", "any", "[]"}}, false},
      {"string arguments", {{"1", "any", "\"{}\""}}, false},
      {"null arguments", {{"1", "any", "null"}}, false},
      {"trailing text", {{"1", "any", "{} x"}}, false},
      {"not JSON", {{"1", "any", "{q:1}"}}, false},
      {"false schema", {{"1", "never", "{}"}}, false},
      {"own $defs", {{"1", "defs", R"({"id":1})"}}, true},
      {"own $defs refused", {{"1", "defs", "{}"}}, false},
      {"draft-07 read as 2020-12", {{"1", "draft7", R"({"a":1})"}}, true},
      {"no required members", {{"1", "open", "{}"}}, true},
      {"blank id", {{"   ", "any", "{}"}}, false},
      {"empty id", {{"", "any", "{}"}}, false},
      {"unknown tool by case", {{"1", "Search", R"({"q":"x"})"}}, false},
      {"repeated id in one reply", {{"1", "any", "{}"}, {"1", "any", "{}"}}, false},
      {"second of three undeclared",
       {{"1", "any", "{}"}, {"2", "nope", "{}"}, {"3", "any", "{}"}},
       false},
      {"duplicate member keeps last", {{"1", "search", R"({"q":1,"q":"x"})"}}, true},
      {"128 levels",
       {{"1", "any", "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"}},
       false},
      {"127 levels",
       {{"1", "any", "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}"}},
       true},
  };
  for (const auto& c : cases) {
    // A new set for each row, because nearly all rows use the id "1" and would otherwise be
    // refused as repeats.
    CallIdSet seen;
    auto result = registry->validate_tool_calls(c.calls, seen);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (result) {
      // An accepted reply yields one parsed value for each call.
      EXPECT_EQ(result->size(), c.calls.size()) << c.name;
    }
  }
}

// The id set carries over from round to round: an id accepted in the first reply may not return in
// a later one that shares the set.
TEST(ToolRegistry, CallIdsStayUsedAcrossRoundsOfOneCall) {
  auto registry = ToolRegistry::build(std::vector{tool("any", "true")});
  ASSERT_TRUE(registry);
  CallIdSet seen;
  std::vector<ModelToolCall> first{{"a", "any", R"({"n":1})"}, {"b", "any", "{}"}};
  auto parsed = registry->validate_tool_calls(first, seen);
  ASSERT_TRUE(parsed);
  // Results follow the order of the calls, so index 0 belongs to the call with id "a".
  EXPECT_EQ((*parsed)[0], json::Value::parse(R"({"n":1})"));
  // The new id "c" comes before the used "a" on purpose: it is recorded before "a" ends the
  // validation, which shows that a refused reply does not roll the set back.
  std::vector<ModelToolCall> again{{"c", "any", "{}"}, {"a", "any", "{}"}};
  EXPECT_FALSE(registry->validate_tool_calls(again, seen));
  EXPECT_TRUE(seen.contains("c"));  // checked before the failure, so kept
  // The same calls pass with an empty set, so used ids belong to the set and not to the registry.
  CallIdSet other_call;
  EXPECT_TRUE(registry->validate_tool_calls(again, other_call));
}

// Having no tools is a valid registry, not a build error; a call then fails because its name is
// not declared, although its id and arguments are in order.
TEST(ToolRegistry, EmptyRegistryRefusesEveryCall) {
  auto registry = ToolRegistry::build(std::vector<model::ProductToolDeclaration>{});
  ASSERT_TRUE(registry);
  CallIdSet seen;
  std::vector<ModelToolCall> calls{{"1", "any", "{}"}};
  EXPECT_FALSE(registry->validate_tool_calls(calls, seen));
}

}  // namespace
}  // namespace kiv::tools
