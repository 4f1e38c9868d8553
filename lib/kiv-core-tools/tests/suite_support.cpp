/*
 * Finds the JSON-Schema test suite on disk, loads its files in a fixed order and answers which
 * groups or cases have an outcome that differs from the suite. The lookups compare file, group and
 * test names literally, so they depend on the names load_suite produces and on the suite's exact
 * wording. A null reason means that the suite's verdict stands.
 */
#include "kiv-core-tools/tests/suite_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <tuple>

namespace kiv::tools::testing {
namespace fs = std::filesystem;

fs::path suite_dir() {
  // The build's path wins if it exists; the second one is not checked here, so a missing suite
  // shows up only when load_suite opens the directory.
  fs::path shared = KIV_SHARED_DIR;
  if (!fs::exists(shared)) shared = "/work/shared";
  return shared / "testdata/json-schema-test-suite/tests/draft2020-12";
}

json::Value read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::Value::parse(text);
}

std::vector<SuiteFile> load_suite() {
  std::vector<SuiteFile> files;
  const fs::path dir = suite_dir();
  const auto add = [&](const fs::path& sub) {
    for (const auto& entry : fs::directory_iterator(dir / sub)) {
      if (entry.path().extension() != ".json") continue;
      // generic_string() writes forward slashes on every platform, which the names compared below
      // rely on, as in "optional/format/unknown.json".
      files.push_back(SuiteFile{(sub / entry.path().filename()).generic_string(),
                                read_json_file(entry.path())});
    }
  };
  add("");
  add("optional/format");
  // Directory iteration has no defined order; sorting gives the same order of cases on every
  // machine.
  std::sort(files.begin(), files.end(),
            [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
  for (auto& f : files) {
    if (f.name.starts_with("/")) f.name.erase(0, 1);
  }
  return files;
}

bool needs_remote_document(const std::string& file, const std::string& group) {
  if (file == "refRemote.json") return true;
  // The views point at string literals, so the static table never outlives its text.
  static const std::vector<std::pair<std::string_view, std::string_view>> kGroups{
      {"dynamicRef.json", "strict-tree schema, guards against misspelled properties"},
      {"dynamicRef.json", "tests for implementation dynamic anchor and reference link"},
      {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $defs first"},
      {"dynamicRef.json", "$ref and $dynamicAnchor are independent of order - $ref first"},
      {"dynamicRef.json", "$ref to $dynamicRef finds detached $dynamicAnchor"},
  };
  return std::find(kGroups.begin(), kGroups.end(),
                   std::pair<std::string_view, std::string_view>(file, group)) != kGroups.end();
}

// The whole file is refused, so the group plays no part in the answer.
const char* refused_by_design(const std::string& file, const std::string& /*group*/) {
  if (file == "optional/format/unknown.json") {
    return "an unknown format refuses the schema instead of being ignored";
  }
  return nullptr;
}

const char* expected_failure(const std::string& file, const std::string& group,
                             const std::string& test) {
  struct Entry {
    std::string_view file, group, test, reason;
  };
  static const std::vector<Entry> kEntries{
      {"vocabulary.json", "schema that uses custom metaschema with with no validation vocabulary",
       "no validation: invalid number, but it still validates",
       "the dialect is always 2020-12 with every vocabulary; $schema is not followed"},
  };
  // Formats are assertions here, so the suite's "annotation only" cases for
  // invalid strings are invalid.
  if (file == "format.json" && test.ends_with("is only an annotation by default")) {
    return "format is an assertion";
  }
  for (const auto& e : kEntries) {
    // Returning data() as a C string works only because each reason is a string literal with a
    // terminating zero; a view of part of a string would not do.
    if (e.file == file && e.group == group && e.test == test) return e.reason.data();
  }
  return nullptr;
}

}  // namespace kiv::tools::testing
