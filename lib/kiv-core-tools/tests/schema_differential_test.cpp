// Differential test against ajv (draft 2020-12, ajv-formats), run by Node:
// the suite's schemas and instances plus seeded random schema/instance pairs
// must get the same valid/invalid verdicts from both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kiv-core-tools/json_schema.h"
#include "kiv-core-tools/tests/suite_support.h"

namespace kiv::tools {
namespace {
namespace fs = std::filesystem;

// One schema with the values to judge against it. The three vectors run in parallel, so index j
// means the same test in instances, names and expected. Generated cases leave expected, file and
// group empty, and the comparison tells the two kinds apart by whether file is empty.
struct Case {
  std::string origin;  // "file / group" or "generated #n"
  json::Value schema;
  std::vector<json::Value> instances;
  std::vector<std::string> names;
  // Suite cases: the suite's verdicts, which settle a disagreement.
  std::vector<bool> expected;
  std::string file, group;
};

// Formats ajv-formats does not implement; ajv ignores them, so cases that
// depend on them are left out of the comparison.
bool uses_format_ajv_lacks(const std::string& file, const json::Value& schema) {
  // Files named after one of these formats are dropped whole: "idn-email" drops
  // "optional/format/idn-email.json" even for a group whose schema would not show the format.
  for (const std::string_view f : {"idn-email", "idn-hostname", "iri", "iri-reference"}) {
    if (file == "optional/format/" + std::string(f) + ".json") return true;
  }
  // Groups in other files are caught by searching the schema text. The search strings have no
  // space after the colon, so they depend on dump() writing compact JSON. "iri" also covers
  // "iri-reference", because only the start of the value is compared.
  const std::string text = schema.dump();
  return text.find("\"format\":\"idn-") != std::string::npos ||
         text.find("\"format\":\"iri") != std::string::npos;
}

// ajv answers [] valid for a schema with both "prefixItems" and "contains",
// though "contains" needs one matching item (a fault of ajv 8).
bool ajv_empty_array_contains_fault(const json::Value& schema, const json::Value& instance) {
  // Both keywords are looked for anywhere in the schema text, not just side by side in one
  // subschema. The caller therefore still requires our own verdict to be invalid before it accepts
  // the difference.
  const std::string text = schema.dump();
  return instance == json::Value::array() && text.find("\"prefixItems\"") != std::string::npos &&
         text.find("\"contains\"") != std::string::npos;
}

// Draws random schemas and instances from one random number sequence. Both sides use the same
// small pools of keys and numbers, so that an instance often meets the keyword it is tested
// against. Every draw advances the shared state: adding, removing or reordering one changes all
// the cases that follow.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Picks one family of keywords and fills it in, calling itself for subschemas with depth + 1.
  // Since depth 3 always gives a boolean schema, the recursion ends there.
  json::Value schema(int depth) {
    // Boolean schemas also turn up at lower depths, in 15 of 100 draws. They are true in 70 of
    // 100, because a false schema refuses everything below it and leaves little to compare.
    if (depth > 2 || chance(15)) return json::Value(chance(70));
    json::Value s = json::Value::object();
    switch (pick(8)) {
      case 0:
        s["type"] = pick_of({"integer", "number", "string", "array", "object", "boolean", "null"});
        break;
      case 1: {
        s["type"] = "number";
        if (chance(50)) s["minimum"] = number();
        if (chance(50)) s["exclusiveMaximum"] = number();
        if (chance(40)) s["multipleOf"] = pick_of({1.0, 2.0, 3.0, 0.5, 0.25});
        break;
      }
      // The limits are drawn independently, minLength from 0 to 3 and maxLength from 0 to 5, so
      // they may exclude each other: with 3 and 1 no string passes, and both validators must say
      // so.
      case 2:
        s["type"] = "string";
        if (chance(40)) s["minLength"] = pick(4);
        if (chance(40)) s["maxLength"] = pick(6);
        if (chance(50)) {
          s["pattern"] = pick_of({"^[a-z]+$", "\\d{2,}", "^(ab|cd)*$", "\\s", "\\u00e9", "^\\p{Lu}",
                                  "^[^\\s@]+@[^\\s@]+$", "b.?c", "^.{2}$", "[\\w-]+"});
        }
        if (chance(40)) {
          s["format"] = pick_of({"date", "time", "date-time", "email", "ipv4", "ipv6", "uuid",
                                 "uri", "hostname", "json-pointer", "duration", "uri-reference"});
        }
        break;
      case 3: {
        s["type"] = "object";
        json::Value props = json::Value::object();
        // Two draws may give the same key, in which case the later schema replaces the earlier one
        // and the object has fewer than n properties.
        for (int i = 0, n = 1 + pick(3); i < n; ++i) props[key()] = schema(depth + 1);
        s["properties"] = props;
        // The required key is drawn separately, so it may name a member that "properties" does not
        // mention.
        if (chance(50)) s["required"] = json::Value::array({key()});
        if (chance(30)) s["additionalProperties"] = schema(depth + 1);
        // Of the keys in the pool only "x-1" matches this pattern. When "properties" lists it too,
        // both subschemas apply to the same member.
        if (chance(30)) s["patternProperties"] = {{"^x-", schema(depth + 1)}};
        // Of the pool's keys only "longer" exceeds three characters; "x-1" is exactly at the
        // limit.
        if (chance(20)) s["propertyNames"] = {{"maxLength", 3}};
        if (chance(20)) s["maxProperties"] = pick(4);
        if (chance(20)) s["dependentRequired"] = {{key(), json::Value::array({key()})}};
        // Members already covered by the keywords above must be left alone here, so this checks
        // that both validators keep the same record of evaluated members.
        if (chance(30))
          s["unevaluatedProperties"] = chance(50) ? json::Value(false) : schema(depth + 1);
        break;
      }
      case 4:
        s["type"] = "array";
        if (chance(50)) {
          json::Value prefix = json::Value::array();
          for (int i = 0, n = 1 + pick(2); i < n; ++i) prefix.push_back(schema(depth + 1));
          s["prefixItems"] = prefix;
        }
        if (chance(50)) s["items"] = schema(depth + 1);
        if (chance(40)) {
          s["contains"] = schema(depth + 1);
          // The range is 0 to 2. Zero lets an array without a matching item pass "contains", and 2
          // together with a maxContains of 1 cannot be met.
          if (chance(40)) s["minContains"] = pick(3);
          if (chance(40)) s["maxContains"] = 1 + pick(2);
        }
        if (chance(30)) s["uniqueItems"] = true;
        if (chance(30)) s["unevaluatedItems"] = chance(50) ? json::Value(false) : schema(depth + 1);
        break;
      case 5: {
        const char* op = pick_of({"allOf", "anyOf", "oneOf"});
        json::Value list = json::Value::array();
        for (int i = 0, n = 1 + pick(3); i < n; ++i) list.push_back(schema(depth + 1));
        s[op] = list;
        // Which members count as evaluated depends on the branches that accepted the instance, so
        // this fails if a validator forgets or wrongly keeps the results of a branch.
        if (chance(40)) s["unevaluatedProperties"] = false;
        break;
      }
      // "then" and "else" are each left out in 30 of 100 draws, so an "if" whose outcome has no
      // branch to apply is covered as well.
      case 6:
        s["if"] = schema(depth + 1);
        if (chance(70)) s["then"] = schema(depth + 1);
        if (chance(70)) s["else"] = schema(depth + 1);
        if (chance(30)) s["not"] = schema(depth + 1);
        break;
      default:
        // A nested "#" would mean the document root: give the schema its own
        // resource so its reference stays local.
        // resource so its reference stays local. (ajv resolves a "$ref" beside
        // "$id" against the outer base, so the reference sits one level down.)
        s["$defs"] = {{"d", schema(depth + 1)}};
        if (depth > 0) {
          // The counter runs on across all schemas of this generator, so no two nested resources
          // share an identifier, even inside one document.
          s["$id"] = "https://kiv.test/g" + std::to_string(++ids_) + ".json";
          s["allOf"] = json::Value::array({{{"$ref", "#/$defs/d"}}});
        } else {
          s["$ref"] = "#/$defs/d";
        }
        // "enum" may be given a single value that is not an array, or an array holding the same
        // value twice. The comparison therefore also covers whether each side accepts the schema
        // at all.
        if (chance(50))
          s[pick_of({"const", "enum"})] =
              chance(50) ? instance(1) : json::Value::array({instance(1), instance(1)});
        break;
    }
    return s;
  }

  // Draws a value of any JSON type. Below depth 2 the choice shrinks to the first four cases,
  // which are scalars, so nesting stops. Above that, arrays have two chances in seven and objects
  // one.
  json::Value instance(int depth) {
    switch (depth > 2 ? pick(4) : pick(7)) {
      case 0:
        return number();
      case 1:
        // The strings sit close to the borders of the generated formats and patterns: 2024 has a
        // 29 February and 2023 does not, 256 is too large for an IPv4 part, and "ab\ncd" puts a
        // line break where "." and "$" matter.
        return json::Value(pick_of({"",
                                    "a",
                                    "ab",
                                    "abc",
                                    "Zed",
                                    "12",
                                    "2024-02-29",
                                    "2023-02-29",
                                    "12:30:00Z",
                                    "2024-01-01T00:00:00+01:00",
                                    "a@example.com",
                                    "not an email",
                                    "192.168.0.1",
                                    "::1",
                                    "256.1.1.1",
                                    "2eb8aa08-aa98-11ea-b4aa-73b441d16380",
                                    "http://x.org/a?b#c",
                                    "/a/b~0",
                                    "P1DT2H",
                                    "x-1",
                                    "caf\u00e9",
                                    "a b",
                                    "ab\ncd"}));
      case 2:
        return json::Value(chance(50));
      case 3:
        return json::Value(nullptr);
      case 4:
      case 5: {
        json::Value a = json::Value::array();
        for (int i = 0, n = pick(4); i < n; ++i) a.push_back(instance(depth + 1));
        return a;
      }
      default: {
        json::Value o = json::Value::object();
        // Repeated keys overwrite each other, so n is an upper bound on the number of members.
        for (int i = 0, n = pick(4); i < n; ++i) o[key()] = instance(depth + 1);
        return o;
      }
    }
  }

 private:
  // Uniform over 0 to n - 1, both ends included; n must be at least 1 or the distribution has an
  // empty range.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(30) is true for the 30 values 0 to 29.
  bool chance(int percent) { return pick(100) < percent; }
  // With string literals of different lengths T becomes const char*, and the pointer returned
  // stays valid because literals live as long as the program.
  template <typename T>
  T pick_of(std::initializer_list<T> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }
  std::string key() { return pick_of({"a", "b", "c", "x-1", "longer"}); }
  // Mixes integers from -5 to 5, halves from -5.0 to 5.0, whole numbers stored as double, and
  // integers up to 999. The whole doubles check that 2.0 is judged as an integer, as JSON Schema
  // requires.
  json::Value number() {
    switch (pick(4)) {
      case 0:
        return json::Value(pick(11) - 5);
      case 1:
        return json::Value((pick(21) - 10) / 2.0);
      case 2:
        return json::Value(static_cast<double>(pick(5)));
      default:
        return json::Value(pick(1000));
    }
  }

  std::mt19937 rng_;
  int ids_ = 0;
};

// Collects the suite's groups first and the generated cases after them. Groups that need a remote
// document or a format ajv lacks are left out here, before either validator sees them.
std::vector<Case> build_cases() {
  std::vector<Case> cases;
  for (const auto& file : testing::load_suite()) {
    for (const auto& group : file.groups) {
      const std::string description = group.at("description");
      if (testing::needs_remote_document(file.name, description)) continue;
      if (uses_format_ajv_lacks(file.name, group.at("schema"))) continue;
      Case c{
          file.name + " / " + description, group.at("schema"), {}, {}, {}, file.name, description};
      for (const auto& test : group.at("tests")) {
        c.instances.push_back(test.at("data"));
        c.names.push_back(test.at("description"));
        c.expected.push_back(test.at("valid"));
      }
      cases.push_back(std::move(c));
    }
  }
  // The seed is fixed so that a failure comes back on the next run with the same standard library.
  Generator generator(20261216);
  for (int i = 0; i < 200; ++i) {
    // The schema is drawn before its four instances, giving 200 schemas and at most 800 generated
    // pairs.
    Case c{"generated #" + std::to_string(i), generator.schema(0), {}, {}, {}, {}, {}};
    for (int j = 0; j < 4; ++j) {
      c.instances.push_back(generator.instance(0));
      c.names.push_back(std::to_string(j));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(SchemaDifferential, AgreesWithAjvOnSuiteAndGeneratedSchemas) {
  const fs::path node_dir = KIV_TOOLS_NODE_DIR;
  ASSERT_TRUE(fs::exists(node_dir / "node_modules/ajv"))
      << "run scripts/install-deps (npm ci in " << node_dir << ")";
  const auto cases = build_cases();

  // Verdicts come back by position only, so cases must keep its order from here until they are
  // compared.
  json::Value input = json::Value::array();
  for (const auto& c : cases) {
    input.push_back({{"schema", c.schema}, {"instances", c.instances}});
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("kiv-schema-diff-" + std::to_string(getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "in.json") << input.dump(); }
  // The temporary output stream above ends with its statement, so in.json is flushed and closed
  // before node opens it.
  const std::string command = "node '" + (node_dir / "ajv_verdicts.js").string() + "' '" +
                              (dir / "in.json").string() + "' '" + (dir / "out.json").string() +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json::Value verdicts = testing::read_json_file(dir / "out.json");
  // The directory goes only after the verdicts are read. If node fails, the assertion above
  // returns first and leaves the input behind; setting KIV_KEEP_DIFF keeps it in every case.
  if (std::getenv("KIV_KEEP_DIFF") == nullptr) fs::remove_all(dir);
  ASSERT_EQ(verdicts.size(), cases.size());

  // Where ajv contradicts the suite, the suite decides and the case is
  // listed as a fault of ajv.
  size_t compared = 0, generated = 0;
  std::vector<std::string> ajv_faults;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const json::Value& ajv = verdicts[i];
    const bool from_suite = !c.file.empty();
    const auto ours = compile_schema(c.schema);
    const bool ajv_compiled = ajv.at("compiled").get<bool>();
    // Our refusal of these groups is intended, so ajv's answer does not matter.
    if (!ours && from_suite && testing::refused_by_design(c.file, c.group) != nullptr) continue;
    // One side compiled the schema and the other did not. For a suite group that we compile, the
    // suite's own verdicts decide and ajv is listed; any other combination fails the test.
    if (ours.has_value() != ajv_compiled) {
      if (from_suite && ours) {
        ajv_faults.push_back(c.origin + ": ajv refuses the schema (" +
                             ajv.value("error", std::string()) + ")");
        for (size_t j = 0; j < c.instances.size(); ++j) {
          if (testing::expected_failure(c.file, c.group, c.names[j]) != nullptr) continue;
          EXPECT_EQ(ours->is_valid(c.instances[j]), c.expected[j])
              << c.origin << " / " << c.names[j];
        }
        continue;
      }
      ADD_FAILURE() << c.origin << ": ours " << (ours ? "compiled" : ours.error().message)
                    << ", ajv " << ajv.dump() << "\n  schema " << c.schema.dump();
      continue;
    }
    // Both sides refused the schema, which is agreement, and there are no verdicts to compare.
    if (!ours) continue;
    for (size_t j = 0; j < c.instances.size(); ++j) {
      const bool mine = ours->is_valid(c.instances[j]);
      const json::Value& theirs = ajv.at("valid")[j];
      ++compared;
      if (!from_suite) ++generated;
      // An entry that is not a boolean never counts as agreement.
      if (theirs.is_boolean() && theirs.get<bool>() == mine) continue;
      // from_suite is tested first because expected is empty for generated cases. If the suite
      // says valid, ajv invalid and we valid, ajv is listed and the check below passes. If ajv
      // agrees with the suite and we do not, control falls through to the failure at the end of
      // the loop.
      if (from_suite && theirs != json::Value(c.expected[j])) {
        ajv_faults.push_back(c.origin + " / " + c.names[j]);
        if (testing::expected_failure(c.file, c.group, c.names[j]) == nullptr) {
          EXPECT_EQ(mine, c.expected[j]) << c.origin << " / " << c.names[j];
        }
        continue;
      }
      if (!from_suite && ajv_empty_array_contains_fault(c.schema, c.instances[j])) {
        ajv_faults.push_back(c.origin + ": contains on [] beside prefixItems");
        EXPECT_FALSE(mine);
        continue;
      }
      ADD_FAILURE() << c.origin << " / " << c.names[j] << ": ours " << mine << ", ajv "
                    << theirs.dump() << "\n  schema " << c.schema.dump() << "\n  instance "
                    << c.instances[j].dump();
    }
  }
  for (const auto& fault : ajv_faults)
    std::printf("ajv differs from the suite: %s\n", fault.c_str());
  std::printf("differential: %zu pairs compared (%zu generated), %zu where ajv is at fault\n",
              compared, generated, ajv_faults.size());
  // Schemas refused by both sides add no pairs, so without this floor the test could pass while
  // comparing hardly any generated input.
  EXPECT_GE(generated, 300u);
}
}  // namespace
}  // namespace kiv::tools
