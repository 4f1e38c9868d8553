/*
 * Builds the declarations that tell the model which tools exist and which parameters they take.
 * assistant_tool_schema makes a fresh list on each call from two helpers, one for the JSON schema
 * and one for the declaration around it, and without_draft_tool filters such a list. The schemas
 * only describe: the executor decodes arguments with its own records, so a parameter changed here
 * must be changed there too.
 */
#include "mail-ai/chat/tools/schema.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace kiv::ai {
namespace {

// Holds views only; the callers pass literals, and object_schema copies the text into the JSON.
struct Param {
  std::string_view name;
  std::string_view type;
};

json::Value object_schema(std::initializer_list<Param> params,
                          std::initializer_list<std::string_view> required) {
  // Starts as an explicit object, so list_folders, which has no parameters, still gets an empty
  // "properties" object. A Param {"limit", "integer"} becomes "limit": {"type": "integer"}.
  json::Value properties = json::Value::object();
  for (const Param& p : params) properties[std::string(p.name)] = {{"type", std::string(p.type)}};
  json::Value schema = {{"type", "object"}, {"additionalProperties", false}};
  schema["properties"] = std::move(properties);
  if (required.size() > 0) {
    json::Value names = json::Value::array();
    for (std::string_view name : required) names.push_back(std::string(name));
    schema["required"] = std::move(names);
  }
  return schema;
}

ToolDeclaration declaration(std::string_view name, std::string_view description,
                            json::Value schema) {
  return ToolDeclaration{std::string(name), std::string(description), std::move(schema)};
}

}  // namespace

std::vector<ToolDeclaration> assistant_tool_schema() {
  std::vector<ToolDeclaration> tools;
  // Only a size hint matching the six entries below.
  tools.reserve(6);
  tools.push_back(declaration(kSearchMailsTool,
                              "Search the mailbox by keyword/date filters; returns a summary list.",
                              object_schema({{"query", "string"}, {"limit", "integer"}}, {})));
  tools.push_back(declaration(kReadMailTool, "Read one message's content by messageId.",
                              object_schema({{"messageId", "string"}}, {"messageId"})));
  tools.push_back(declaration(kListFoldersTool, "List mailbox folders.", object_schema({}, {})));
  tools.push_back(declaration(kUnreadSummaryTool, "Summarize recent unread messages.",
                              object_schema({{"limit", "integer"}}, {})));
  tools.push_back(declaration(kThreadContextTool,
                              "Fetch the full thread around a message for context.",
                              object_schema({{"messageId", "string"}}, {"messageId"})));
  tools.push_back(declaration(
      kDraftReplyTool, "Prepare a reply draft for explicit user review; never sends.",
      object_schema({{"messageId", "string"}, {"body", "string"}}, {"messageId", "body"})));
  return tools;
}

// Takes the list by value, so a caller that passes a copy keeps its own; a list without the entry
// comes back as it was.
std::vector<ToolDeclaration> without_draft_tool(std::vector<ToolDeclaration> tools) {
  std::erase_if(tools, [](const ToolDeclaration& t) { return t.name == kDraftReplyTool; });
  return tools;
}

}  // namespace kiv::ai
