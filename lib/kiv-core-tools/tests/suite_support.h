// Access to the official JSON-Schema test suite for the tests of this
// library, and the list of suite groups and cases whose outcome differs
// from the suite by design.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace kiv::tools::testing {

std::filesystem::path suite_dir();

struct SuiteFile {
  std::string name;  // relative to the draft2020-12 directory
  json::Value groups;
};

// Every required file and every file of optional/format.
std::vector<SuiteFile> load_suite();

json::Value read_json_file(const std::filesystem::path& path);

// Groups that reference documents outside the schema: compilation must
// refuse them because external references are disabled.
bool needs_remote_document(const std::string& file, const std::string& group);

// Groups refused for another reason, with that reason.
const char* refused_by_design(const std::string& file, const std::string& group);

// Single cases whose expected outcome we do not reach, with the reason.
const char* expected_failure(const std::string& file, const std::string& group,
                             const std::string& test);

}  // namespace kiv::tools::testing
