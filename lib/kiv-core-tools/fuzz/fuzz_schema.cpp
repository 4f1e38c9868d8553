// Fuzz target for schema compilation and validation. The input is JSON:
// [schema, instance] compiles the schema and validates the instance; any
// other value is compiled as a schema and checked against a few instances.
// The raw bytes also go through the pattern translator and every format.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv-core-tools/json_schema.h"
#include "kiv-core-tools/schema_formats.h"
#include "kiv-core-tools/schema_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::tools::ecma_to_re2(text);
  for (const auto name :
       {"date-time", "time", "duration", "email", "idn-email", "hostname", "idn-hostname", "ipv6",
        "iri", "uri-reference", "uri-template", "relative-json-pointer", "regex"}) {
    (void)kiv::tools::matches_format(*kiv::tools::format_by_name(name), text);
  }

  const auto value = kiv::json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  if (value.is_array() && value.size() == 2) {
    const auto compiled = kiv::tools::compile_schema(value[0]);
    if (compiled) (void)compiled->is_valid(value[1]);
    return 0;
  }
  const auto compiled = kiv::tools::compile_schema(value);
  if (!compiled) return 0;
  for (const auto& instance : {kiv::json::Value(nullptr), kiv::json::Value(1.5),
                               kiv::json::Value("text"), kiv::json::Value::array({1, "a", true}),
                               kiv::json::Value{{"a", 1}, {"b", {1, 2}}}, value}) {
    (void)compiled->is_valid(instance);
  }
  return 0;
}
