// The provider-neutral reply of a model call, the stream events that build
// it, and the failure that replaces it when decoding cannot produce a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"

namespace kiv::model {

struct ReplyUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const ReplyUsage&) const = default;
};

struct ReplyToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text exactly as the provider sent it
  bool operator==(const ReplyToolCall&) const = default;
};

struct ProviderReply {
  std::string text;
  std::vector<ReplyToolCall> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<ReplyUsage> usage;
  bool operator==(const ProviderReply&) const = default;
};

enum class WireFailureKind {
  ProviderError,
  InvalidReply,
  HttpRejected,
  ContextLength,
  SerializeFailed
};

struct WireFailure {
  WireFailureKind kind = WireFailureKind::InvalidReply;
  std::string message;
  bool operator==(const WireFailure&) const = default;
};

std::string_view wire_failure_kind_name(WireFailureKind kind);

inline WireFailure provider_error(std::string message) {
  return {WireFailureKind::ProviderError, std::move(message)};
}
inline WireFailure invalid_reply(std::string message) {
  return {WireFailureKind::InvalidReply, std::move(message)};
}

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::string text;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallStarted {
  std::string id;
  std::string name;
  bool operator==(const ToolCallStarted&) const = default;
};
struct ToolCallArgumentsDelta {
  std::string id;
  std::string delta;
  bool operator==(const ToolCallArgumentsDelta&) const = default;
};
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};
struct Completed {
  std::optional<ReplyUsage> usage;
  bool operator==(const Completed&) const = default;
};

using ReplyEvent = std::variant<TextDelta, ReasoningDelta, ToolCallStarted, ToolCallArgumentsDelta,
                                ToolCall, Completed>;

struct ReplyBuilder {
  ProviderReply reply;
  bool completed = false;
};

// The first tool call with this id, or a new empty one appended at the end.
ReplyToolCall& tool_call_entry(std::vector<ReplyToolCall>& calls, const std::string& id);

void apply_reply_event(ReplyBuilder& builder, ReplyEvent event);

// Error object of an OpenAI-compatible stream chunk.
WireFailure classify_provider_error(const std::optional<std::string>& code,
                                    const std::optional<std::string>& message);
// Data of an Anthropic stream "error" event.
WireFailure classify_provider_error(const json::Value& data);

}  // namespace kiv::model
