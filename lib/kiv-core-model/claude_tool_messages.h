// The Anthropic Messages forms of a conversation's tool traffic: tool results
// as user messages with a tool_result block, assistant tool turns as
// tool_use blocks, and attachments as image or document blocks.
#pragma once

#include <expected>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/model_request.h"

namespace kiv::model {

// {"role": "user", "content": [tool_result block]} for a "tool" item.
std::expected<json::Value, WireFailure> claude_tool_result_message(const ModelMessage& message);

// {"role": "assistant", "content": [text?, tool_use...]} for an assistant tool turn.
std::expected<json::Value, WireFailure> claude_tool_use_message(const AssistantToolCalls& calls);

json::Value claude_attachment_block(const ModelAttachment& attachment);

}  // namespace kiv::model
