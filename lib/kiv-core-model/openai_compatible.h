// OpenAI-compatible chat completions: the request body, the plain reply and
// the record of one streamed chunk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/model_request.h"

namespace kiv::model {

std::expected<json::Value, WireFailure> build_chat_request(const ModelRequest& request,
                                                           const ProviderOptions& options);

// Removes <think>...</think> blocks (any ASCII case, nested) from an earlier
// assistant answer; text without "<think>" is returned unchanged.
std::string strip_think_blocks(std::string_view text);

json::Value chat_attachment_part(const ModelAttachment& attachment);

std::expected<ProviderReply, WireFailure> decode_chat_completion(std::string_view body);

struct UsageDto {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct StreamFunctionDto {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct StreamToolCallDto {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<StreamFunctionDto> function;
};

struct StreamDeltaDto {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<StreamToolCallDto> tool_calls;
};

struct StreamChoiceDto {
  StreamDeltaDto delta;
  std::optional<std::string> finish_reason;
};

struct StreamErrorDto {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

struct StreamChunk {
  std::vector<StreamChoiceDto> choices;
  std::optional<UsageDto> usage;
  std::optional<StreamErrorDto> error;
};

// Reads one event's data; the error is the reader's text.
std::expected<StreamChunk, std::string> read_stream_chunk(std::string_view data);

}  // namespace kiv::model
