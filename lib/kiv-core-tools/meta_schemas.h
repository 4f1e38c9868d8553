// The draft 2020-12 meta-schemas, compiled into the program from the JSON
// files under data/ so that no schema check ever needs a fetch.
#pragma once

#include <span>
#include <string_view>

#include "base/json_value.h"

namespace kiv::tools::schema_detail {

struct MetaSchema {
  std::string_view uri;  // the document's "$id"
  const json::Value* document;
};

// Parsed once, on first use; lives for the whole process.
std::span<const MetaSchema> meta_schemas();

// Texts of the embedded files (generated at build time).
std::span<const std::string_view> meta_schema_texts();

inline constexpr std::string_view kMetaSchemaUri = "https://json-schema.org/draft/2020-12/schema";

}  // namespace kiv::tools::schema_detail
