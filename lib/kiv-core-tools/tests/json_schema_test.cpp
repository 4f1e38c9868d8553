/*
 * Tests schema compilation and validation through the public calls, with schemas and instances
 * written as JSON text. The compile tests check what is refused and where referenced documents may
 * come from. The validate tests pair schemas with instances, then push nesting, self-reference,
 * large inputs and concurrent use. Where a test goes on to use a compiled schema, it first asserts
 * that compilation succeeded, because a refused result has nothing to call is_valid on.
 */
#include "kiv-core-tools/json_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kiv::tools {
namespace {

json::Value parse(const std::string& text) { return json::Value::parse(text); }

// Built from text: copying a deep value would itself recurse.
json::Value nested_arrays(size_t depth) {
  // The number of levels equals depth: 2 gives [[]], whose inner array is empty.
  return parse(std::string(depth, '[') + std::string(depth, ']'));
}

// Checks only that each schema is refused, not which error comes back; the reason in why is
// printed when a case is wrongly accepted.
TEST(JsonSchemaCompile, RefusesWhatIsNotAUsableSchema) {
  struct Case {
    const char* schema;
    const char* why;
  };
  // The raw strings hold JSON, so backslashes are still escaped once: "\\a" in the JSON reaches
  // the pattern parser as \a.
  const Case cases[] = {
      {"null", "not an object or boolean"},
      {"5", "not an object or boolean"},
      {"\"object\"", "not an object or boolean"},
      {R"({"type": "text"})", "not a 2020-12 type"},
      {R"({"minLength": -1})", "fails the meta-schema"},
      {R"({"properties": {"a": 3}})", "fails the meta-schema"},
      {R"({"format": "no-such-format"})", "unknown format"},
      {R"({"$ref": "#/$defs/missing"})", "unresolvable pointer"},
      {R"({"$ref": "#nowhere"})", "unknown anchor"},
      {R"({"pattern": "("})", "not ECMA-262"},
      {R"({"pattern": "\\a"})", "not ECMA-262 in Unicode mode"},
      {R"({"pattern": "(?=a)b"})", "lookahead: RE2 cannot run it"},
      {R"({"patternProperties": {"(a)\\1": true}})", "back-reference"},
      {R"({"pattern": "a{1001}"})", "repetition above RE2's limit"},
      {R"({"items": [{"type": "string"}]})", "draft-07 tuple form is not 2020-12"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(compile_schema(parse(c.schema)).has_value()) << c.schema << ": " << c.why;
  }
}

// No options are passed, so there is no fetcher. The cases cover an absolute reference, a relative
// one without a base, one that leaves the document only after being resolved against $id, and a
// $dynamicRef. They must end in the same message.
TEST(JsonSchemaCompile, ExternalReferencesAreRefusedWithoutFetching) {
  for (const char* schema : {R"({"$ref": "https://example.com/schemas/person.json"})",
                             R"({"$ref": "other.json#/$defs/a"})",
                             R"({"$id": "http://localhost:1234/root", "$ref": "item"})",
                             R"({"$dynamicRef": "http://localhost:1234/tree#node"})"}) {
    const auto compiled = compile_schema(parse(schema));
    ASSERT_FALSE(compiled.has_value()) << schema;
    EXPECT_EQ(compiled.error().message, kExternalRefsDisabled) << schema;
  }
}

TEST(JsonSchemaCompile, TheFetcherIsTheOnlyWayToAnotherDocument) {
  std::vector<std::string> asked;
  SchemaOptions options;
  // Records each request, so that the test can check both which document was asked for and how
  // often.
  options.fetch = [&](std::string_view uri) -> std::expected<json::Value, std::string> {
    asked.emplace_back(uri);
    if (uri == "https://example.com/defs.json") {
      return parse(R"({"$defs": {"id": {"type": "integer", "minimum": 1}}})");
    }
    return std::unexpected(std::string("refused"));
  };
  const auto compiled = compile_schema(
      parse(
          R"({"$id": "https://example.com/tool.json", "properties": {"id": {"$ref": "defs.json#/$defs/id"}}})"),
      options);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // The relative reference is resolved against $id, and the fetcher receives the address without
  // its fragment, exactly once. This check must precede the second compile, which uses the same
  // fetcher and may add to the list.
  EXPECT_EQ(asked, std::vector<std::string>{"https://example.com/defs.json"});
  EXPECT_TRUE(compiled->is_valid(parse(R"({"id": 3})")));
  // Zero is an integer but lies below the minimum of 1, so this fails only if the fetched
  // definition is really applied.
  EXPECT_FALSE(compiled->is_valid(parse(R"({"id": 0})")));

  const auto refused = compile_schema(parse(R"({"$ref": "https://example.com/x.json"})"), options);
  ASSERT_FALSE(refused.has_value());
  // The text returned by the fetcher comes through unchanged as the compile error.
  EXPECT_EQ(refused.error().message, "refused");
}

// Compiles with default options, so the meta-schema must be found without a fetcher. The two
// instances are themselves schemas: "type" may hold a string but not the number 12.
TEST(JsonSchemaCompile, StandardMetaSchemaResolvesWithoutFetching) {
  const auto compiled =
      compile_schema(parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  EXPECT_TRUE(compiled->is_valid(parse(R"({"type": "string"})")));
  EXPECT_FALSE(compiled->is_valid(parse(R"({"type": 12})")));
}

TEST(JsonSchemaCompile, DialectIsAlways202012) {
  // Under draft-07 "prefixItems" would be unknown and ignored.
  const auto compiled = compile_schema(parse(
      R"({"$schema": "http://json-schema.org/draft-07/schema#", "prefixItems": [{"type": "integer"}]})"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // The prefix describes only the first position, so the string in the second one is
  // unconstrained.
  EXPECT_TRUE(compiled->is_valid(parse("[1, \"x\"]")));
  EXPECT_FALSE(compiled->is_valid(parse("[\"x\"]")));
}

// Each row is a schema, an instance and the expected verdict. Several rows come in pairs that
// differ only in the instance, so that a keyword is seen both to accept and to reject.
TEST(JsonSchemaValidate, ToolArgumentCases) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {"true", "{}", true},
      {"false", "{}", false},
      {R"({"type": "object"})", "{}", true},
      {R"({"properties": {"to": {"type": "string", "format": "email"}}})",
       R"({"to": "a@example.com"})", true},
      {R"({"properties": {"to": {"type": "string", "format": "email"}}})",
       R"({"to": "not an address"})", false},
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"k": {"$ref": "#/$defs/n"}}})",
       R"({"k": 2})", true},
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"k": {"$ref": "#/$defs/n"}}})",
       R"({"k": 2.5})", false},
      // Numbers by value, whatever their written form.
      {R"({"type": "integer"})", "1.0", true},
      {R"({"const": 1})", "1.0", true},
      {R"({"enum": [{"a": 1, "b": [2]}]})", R"({"b": [2.0], "a": 1})", true},
      {R"({"maximum": 18446744073709551615})", "18446744073709551615", true},
      {R"({"maximum": 18446744073709551615})", "18446744073709551616.0", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
      {R"({"uniqueItems": true})", "[0, false, null, \"0\", [], {}]", true},
      // Lengths count code points.
      {R"({"maxLength": 1})", "\"\\ud83d\\udca9\"", true},
      {R"({"minLength": 2})", "\"\\u00e9\"", false},
      // Patterns follow ECMA-262, not RE2's own dialect.
      {R"({"pattern": "^a.c$"})", "\"a\\u2028c\"", false},
      {R"({"pattern": "^\\s$"})", "\"\\u3000\"", true},
      {R"({"pattern": "^[^\\S]$"})", "\"\\u00a0\"", true},
      {R"({"pattern": "^\\cJ$"})", "\"\\n\"", true},
      {R"({"pattern": "^\\u{1F600}$"})", "\"\\ud83d\\ude00\"", true},
      {R"({"pattern": "^\\uD83D\\uDE00$"})", "\"\\ud83d\\ude00\"", true},
      {R"({"pattern": "^(?<word>\\p{Lu}\\p{Ll}+)$"})", "\"\\u00c9cole\"", true},
      {R"({"pattern": "^[]$"})", "\"a\"", false},
      {R"({"pattern": "^[^]$"})", "\"\\n\"", true},
  };
  for (const auto& c : cases) {
    const auto compiled = compile_schema(parse(c.schema));
    // Compilation is asserted first, so an expected false must come from evaluation and cannot be
    // mistaken for a refused schema.
    ASSERT_TRUE(compiled.has_value()) << c.schema << ": " << compiled.error().message;
    EXPECT_EQ(compiled->is_valid(parse(c.instance)), c.valid) << c.schema << " / " << c.instance;
  }
}

TEST(JsonSchemaValidate, DeepNestingIsRefusedOrInvalidNotACrash) {
  // A schema nested past the limit is refused before anything recurses.
  std::string deep_schema;
  for (int i = 0; i < 5000; ++i) deep_schema += R"({"not":)";
  deep_schema += "true" + std::string(5000, '}');
  EXPECT_FALSE(compile_schema(parse(deep_schema)).has_value());

  // Nesting within the limit compiles and evaluates.
  json::Value schema = json::Value{{"type", "array"}};
  // Each pass wraps the schema in one more "items", giving 60 levels around the innermost type
  // check. The instance below has 50 levels, so it ends before that check is reached.
  for (int i = 0; i < 60; ++i) schema = json::Value{{"items", schema}};
  const auto compiled = compile_schema(schema);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  EXPECT_TRUE(compiled->is_valid(nested_arrays(50)));

  // Any instance deeper than the instance limit is invalid, even for true.
  const auto anything = compile_schema(json::Value(true));
  ASSERT_TRUE(anything.has_value());
  // The limit is inclusive: an instance nested exactly kMaxInstanceDepth levels still passes.
  EXPECT_TRUE(anything->is_valid(nested_arrays(CompiledSchema::kMaxInstanceDepth)));
  // This schema recurses once per array level and so follows the instance down. A level can cost
  // two evaluation frames, one for the "items" node and one for its reference, so 200 levels need
  // about 400 of the 1024 allowed.
  const auto tracking = compile_schema(
      parse(R"({"$defs": {"a": {"items": {"$ref": "#/$defs/a"}}}, "$ref": "#/$defs/a"})"));
  ASSERT_TRUE(tracking.has_value());
  EXPECT_TRUE(tracking->is_valid(nested_arrays(200)));
  // depth_within keeps its own stack on the heap, so measuring this instance does not recurse.
  EXPECT_FALSE(tracking->is_valid(nested_arrays(100000)));
}

// Each schema applies itself to the same instance without moving to a child, so only the
// evaluation depth limit ends it. Such cycles compile; the refusal comes at validation. The "not"
// case matters most: the false returned at the limit must not be inverted into a pass.
TEST(JsonSchemaValidate, SelfReferenceWithoutProgressEndsInvalid) {
  for (
      const char* schema :
      {R"({"$ref": "#"})",
       R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/b"}]}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
       R"({"not": {"$ref": "#"}})", R"({"unevaluatedProperties": false, "$ref": "#"})"}) {
    const auto compiled = compile_schema(parse(schema));
    ASSERT_TRUE(compiled.has_value()) << schema << ": " << compiled.error().message;
    EXPECT_FALSE(compiled->is_valid(parse(R"({"a": 1})"))) << schema;
  }
}

TEST(JsonSchemaValidate, PathologicalPatternRunsInLinearTime) {
  // Catastrophic for a backtracking engine; RE2 answers at once.
  const auto compiled = compile_schema(parse(R"({"pattern": "^(a+)+$"})"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  // The final "!" is what makes this hard: the run of letters matches, the end does not, and a
  // backtracking engine would then try the many ways to split the run between the two loops.
  const std::string text = std::string(200000, 'a') + "!";
  EXPECT_FALSE(compiled->is_valid(json::Value(text)));
  EXPECT_TRUE(compiled->is_valid(json::Value(std::string(200000, 'a'))));

  // Distinct items are the costly case for uniqueItems, since no duplicate ends the search early.
  // Comparing each pair would take about 5 billion comparisons for 100000 items; the hash lookup
  // avoids that.
  const auto unique = compile_schema(parse(R"({"uniqueItems": true})"));
  ASSERT_TRUE(unique.has_value());
  json::Value many = json::Value::array();
  for (int i = 0; i < 100000; ++i) many.push_back(i);
  EXPECT_TRUE(unique->is_valid(many));
}

TEST(JsonSchemaValidate, OneCompiledSchemaServesManyThreads) {
  // Combines marks, patterns and dynamic references, so that the threads go through the
  // evaluator's scope and mark handling at the same time. In the good instance "n" is covered by
  // properties and "x-a" by the pattern; in the bad one nothing covers "extra", so
  // unevaluatedProperties rejects it.
  const auto compiled = compile_schema(parse(R"({
    "type": "object", "required": ["n"], "unevaluatedProperties": false,
    "properties": {"n": {"type": "integer"}},
    "$defs": {"tree": {"$dynamicAnchor": "node", "items": {"$dynamicRef": "#node"}}},
    "patternProperties": {"^x-": {"$ref": "#/$defs/tree"}}
  })"));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  const json::Value good = parse(R"({"n": 1, "x-a": [[1], [2, [3]]]})");
  const json::Value bad = parse(R"({"n": 1, "extra": true})");
  // The threads only count wrong answers, and the one assertion runs on the main thread
  // afterwards.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Valid and invalid instances alternate, so state leaking from one evaluation into another
        // could show up as a wrong verdict in either direction.
        if (!compiled->is_valid(good) || compiled->is_valid(bad)) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before those go
  // away and before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv::tools
