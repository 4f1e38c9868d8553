// The tools a session offers the model: one compiled argument schema per
// declared tool, and the check every tool call passes before the host is
// asked to run it. Compilation happens once, when the session is opened;
// checking a call is a hashed lookup plus one validation.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-tools/json_schema.h"

namespace kiv::tools {

// One tool call of a provider reply: call id, tool name, arguments text as sent.
using ModelToolCall = model::ReplyToolCall;

// A declaration or a call was refused; which check failed is not kept.
struct ToolRefused {};

// Every reference to another document is refused with
// "external schema references are disabled": nothing is ever fetched.
std::expected<json::Value, std::string> refuse_external_schema(std::string_view uri);

// Draft 2020-12 whatever "$schema" says, checked against the meta-schema,
// formats asserted and unknown ones refused, external references refused.
std::expected<CompiledSchema, ToolRefused> compile_tool_schema(const json::Value& schema);

// The ids of the tool calls one product call has seen so far.
using CallIdSet = std::unordered_set<std::string>;

class ToolRegistry {
 public:
  // Names are compared as exact bytes. Refused: a blank name, a name
  // already declared, a schema that does not compile. Declarations after a
  // refused one are not looked at.
  // Any range of records with `name` and `parameters_schema`.
  template <class Declarations>
  static std::expected<ToolRegistry, ToolRefused> build(const Declarations& declarations) {
    ToolRegistry registry;
    for (const auto& declaration : declarations)
      if (!registry.add(declaration.name, declaration.parameters_schema))
        return std::unexpected(ToolRefused{});
    return registry;
  }

  // One declaration; false when refused (the registry is then unchanged).
  bool add(std::string_view name, const json::Value& parameters_schema);

  bool empty() const { return schemas_.empty(); }
  std::size_t size() const { return schemas_.size(); }
  const CompiledSchema* find(std::string_view name) const;

  // All calls of one reply or none: each id joins `seen` (a repeat fails),
  // must not be blank, must name a declared tool, and its arguments must
  // read as one JSON object the tool's schema accepts. The result holds the
  // parsed argument objects in call order. Ids checked before a failure
  // stay in `seen`.
  std::expected<std::vector<json::Value>, ToolRefused> validate_tool_calls(
      std::span<const ModelToolCall> calls, CallIdSet& seen) const;

 private:
  std::unordered_map<std::string, CompiledSchema> schemas_;
};

}  // namespace kiv::tools
