/*
 * Compiles each declared tool's argument schema once into a map, then checks a reply's tool calls
 * against it. A declaration goes from add through compile_tool_schema into the map, and
 * validate_tool_calls looks tools up with find, so a call can name only a tool whose declaration
 * was accepted.
 */
#include "kiv-core-tools/tool_registry.h"

#include "base/json.h"
#include "base/text.h"

namespace kiv::tools {

std::expected<json::Value, std::string> refuse_external_schema(std::string_view) {
  return std::unexpected(std::string(kExternalRefsDisabled));
}

std::expected<CompiledSchema, ToolRefused> compile_tool_schema(const json::Value& schema) {
  SchemaOptions options;
  options.fetch = refuse_external_schema;
  auto compiled = compile_schema(schema, options);
  if (!compiled) return std::unexpected(ToolRefused{});
  return std::move(*compiled);
}

bool ToolRegistry::add(std::string_view name, const json::Value& parameters_schema) {
  if (text::is_blank(name)) return false;
  std::string key(name);
  if (schemas_.contains(key)) return false;
  // Compiling comes before the emplace, so a refused schema leaves the map as it was.
  auto compiled = compile_tool_schema(parameters_schema);
  if (!compiled) return false;
  schemas_.emplace(std::move(key), std::move(*compiled));
  return true;
}

// The pointer leads into the map and survives later adds, because unordered_map keeps its elements
// in place when it grows.
const CompiledSchema* ToolRegistry::find(std::string_view name) const {
  auto it = schemas_.find(std::string(name));
  return it == schemas_.end() ? nullptr : &it->second;
}

std::expected<std::vector<json::Value>, ToolRefused> ToolRegistry::validate_tool_calls(
    std::span<const ModelToolCall> calls, CallIdSet& seen) const {
  std::vector<json::Value> arguments;
  arguments.reserve(calls.size());
  for (const auto& call : calls) {
    // A second call with the same id fails here, whether the first was in this reply or in an
    // earlier one that shared `seen`.
    if (!seen.insert(call.id).second) return std::unexpected(ToolRefused{});
    if (text::is_blank(call.id)) return std::unexpected(ToolRefused{});
    const CompiledSchema* schema = find(call.name);
    if (!schema) return std::unexpected(ToolRefused{});
    // A repeated key is accepted: {"a":1,"a":2} reads as a = 2, and the schema check and the
    // returned object both see that value.
    auto parsed = json::parse_strict(call.arguments,
                                     {.duplicates = json::Duplicates::last_wins, .max_depth = 127});
    if (!parsed || !parsed->is_object()) return std::unexpected(ToolRefused{});
    if (!schema->is_valid(*parsed)) return std::unexpected(ToolRefused{});
    arguments.push_back(std::move(*parsed));
  }
  return arguments;
}

}  // namespace kiv::tools
