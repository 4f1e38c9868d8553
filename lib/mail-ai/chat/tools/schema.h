// The mailbox tools the assistant model is offered in a chat turn, in the
// order it sees them; the names are the ones the executor dispatches on.
#pragma once

#include <string_view>
#include <vector>

#include "mail-ai/corehost/session.h"

namespace kiv::ai {

inline constexpr std::string_view kSearchMailsTool = "search_mails";
inline constexpr std::string_view kReadMailTool = "read_mail";
inline constexpr std::string_view kListFoldersTool = "list_folders";
inline constexpr std::string_view kUnreadSummaryTool = "unread_summary";
inline constexpr std::string_view kThreadContextTool = "thread_context";
inline constexpr std::string_view kDraftReplyTool = "draft_reply";

// A new list of the six declarations: search_mails, read_mail,
// list_folders, unread_summary, thread_context, draft_reply. Each schema is
// an object with "additionalProperties" false, each property only a
// "type", "required" only where a parameter is required.
std::vector<ToolDeclaration> assistant_tool_schema();

// The list without every "draft_reply" entry, the others' order kept: what a
// turn offers when its source allows no drafts.
std::vector<ToolDeclaration> without_draft_tool(std::vector<ToolDeclaration> tools);

}  // namespace kiv::ai
