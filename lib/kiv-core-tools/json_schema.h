// JSON Schema draft 2020-12 validator. A schema is compiled once (checked
// against the embedded 2020-12 meta-schema, every reference resolved, every
// pattern translated to RE2) and the compiled form then answers "is this
// value valid" any number of times, from any number of threads at once.
// Nothing here reads files or the network: documents that are not part of
// the schema can only come from the fetcher given at compile time.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace kiv::tools {

namespace schema_detail {
struct Program;
}

struct SchemaError {
  std::string message;
};

// Asked for a document the schema references but does not contain (by its
// absolute URI without fragment); returns the document or a failure text
// that becomes the compile error.
using SchemaFetcher = std::function<std::expected<json::Value, std::string>(std::string_view uri)>;

struct SchemaOptions {
  // Without a fetcher every reference outside the schema and the standard
  // meta-schemas is refused.
  SchemaFetcher fetch;
};

class CompiledSchema {
 public:
  // Validity of one instance. Values nested deeper than kMaxInstanceDepth,
  // and evaluations that recurse past the evaluation limit (a schema that
  // refers to itself without consuming the instance), are invalid.
  bool is_valid(const json::Value& instance) const;

  static constexpr size_t kMaxInstanceDepth = 256;

  // Built by compile_schema.
  explicit CompiledSchema(std::shared_ptr<const schema_detail::Program> program)
      : program_(std::move(program)) {}

 private:
  std::shared_ptr<const schema_detail::Program> program_;
};

// Compiles a schema in the 2020-12 dialect whatever its "$schema" says.
// Refused: a value that is not a valid 2020-12 schema, nesting deeper than
// kMaxSchemaDepth, an unknown "format", a pattern that is not ECMA-262 or
// that RE2 cannot run, and a reference that cannot be resolved.
std::expected<CompiledSchema, SchemaError> compile_schema(const json::Value& schema,
                                                          const SchemaOptions& options = {});

constexpr size_t kMaxSchemaDepth = 128;

// The text of a refused external reference when no fetcher is given.
inline constexpr std::string_view kExternalRefsDisabled = "external schema references are disabled";

}  // namespace kiv::tools
