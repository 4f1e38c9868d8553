// The six tool declarations byte for byte as the core receives them, and
// the list a turn offers when drafts are not allowed.
#include "mail-ai/chat/tools/schema.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kiv::ai {
namespace {

// Reduces declarations to their names, so a failed comparison shows the order without descriptions
// and schemas.
std::vector<std::string> names(const std::vector<ToolDeclaration>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(AssistantToolSchema, SixDeclarationsInOrder) {
  const std::vector<ToolDeclaration> tools = assistant_tool_schema();
  struct Expected {
    std::string name, description, schema;
  };
  // Schemas are compared as serialized text, so the order of members counts as well as their
  // content: moving "required" ahead of "properties" would fail the test though the JSON means the
  // same.
  const Expected expected[] = {
      {"search_mails", "Search the mailbox by keyword/date filters; returns a summary list.",
       R"({"type":"object","additionalProperties":false,"properties":{"query":{"type":"string"},"limit":{"type":"integer"}}})"},
      {"read_mail", "Read one message's content by messageId.",
       R"({"type":"object","additionalProperties":false,"properties":{"messageId":{"type":"string"}},"required":["messageId"]})"},
      {"list_folders", "List mailbox folders.",
       R"({"type":"object","additionalProperties":false,"properties":{}})"},
      {"unread_summary", "Summarize recent unread messages.",
       R"({"type":"object","additionalProperties":false,"properties":{"limit":{"type":"integer"}}})"},
      {"thread_context", "Fetch the full thread around a message for context.",
       R"({"type":"object","additionalProperties":false,"properties":{"messageId":{"type":"string"}},"required":["messageId"]})"},
      {"draft_reply", "Prepare a reply draft for explicit user review; never sends.",
       R"({"type":"object","additionalProperties":false,"properties":{"messageId":{"type":"string"},"body":{"type":"string"}},"required":["messageId","body"]})"},
  };
  // This has to stop the test on a mismatch, because the loop indexes expected by the size of
  // tools and a seventh tool would read past its end.
  ASSERT_EQ(tools.size(), 6u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, expected[i].name);
    EXPECT_EQ(tools[i].description, expected[i].description);
    EXPECT_EQ(json::write_ordered(tools[i].parameters_schema), expected[i].schema) << i;
  }
  // Each call builds a list of its own.
  std::vector<ToolDeclaration> again = assistant_tool_schema();
  // The rename touches this copy, and a fresh call must still begin with search_mails.
  again[0].name = "changed";
  EXPECT_EQ(assistant_tool_schema()[0].name, "search_mails");
}

TEST(AssistantToolSchema, WithoutDraftsKeepsTheOrder) {
  EXPECT_EQ(names(without_draft_tool(assistant_tool_schema())),
            (std::vector<std::string>{"search_mails", "read_mail", "list_folders", "unread_summary",
                                      "thread_context"}));
  std::vector<ToolDeclaration> doubled = assistant_tool_schema();
  // draft_reply is the last declaration, so this puts a second one in front and makes seven
  // entries. Five must remain, which shows that removal does not stop at the first match.
  // Inserting an element of the same vector is allowed: the standard library has to cope with the
  // reference into its own storage.
  doubled.insert(doubled.begin(), doubled.back());
  EXPECT_EQ(without_draft_tool(doubled).size(), 5u);
}

}  // namespace
}  // namespace kiv::ai
