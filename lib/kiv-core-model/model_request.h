// The provider-neutral model request that the session runtime fills in for
// each provider call, and the checks and readers every request builder shares.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"

namespace kiv::model {

struct ModelMessage {
  std::string role;     // "system", "user", "assistant", "tool" or any other word
  std::string content;  // assistant tool turns and tool results carry JSON text
  std::string tool_call_id;
};

struct ModelAttachment {
  std::string filename;
  std::string data;        // base64 text, passed on as it stands
  std::string media_type;  // empty means "image/png"
};

struct ModelTool {
  std::string name;
  std::string description;  // empty: no description member
  json::Value parameters;   // null: the builder's replacement schema
};

struct ModelRequest {
  std::optional<double> temperature;
  std::vector<ModelMessage> messages;
  std::vector<ModelAttachment> attachments;
  std::vector<ModelTool> tools;
  std::optional<std::string> system;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
};

struct ProviderOptions {
  std::optional<std::string> model;
  std::uint32_t max_tokens = 0;
};

struct AssistantToolCalls {
  json::Value content;  // the non-empty "content" string, else null
  std::vector<json::Value> tool_calls;
};

std::expected<void, WireFailure> validate_model_request(const ModelRequest& request);

// The tool-call form of an assistant item's content, or nothing for plain text.
std::optional<AssistantToolCalls> parse_assistant_tool_calls(std::string_view content);

// Options' model, else the request's, else the builder's default.
std::string select_model_id(const ModelRequest& request, const ProviderOptions& options,
                            std::string_view fallback);

// The position of the last item whose role is exactly "user".
std::optional<std::size_t> last_user_message(const ModelRequest& request);

// The media type of an attachment, with the empty one read as "image/png".
std::string attachment_media_type(const ModelAttachment& attachment);

}  // namespace kiv::model
