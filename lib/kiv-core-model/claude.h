// Anthropic Messages: the request body, the non-streamed reply and the
// events of a streamed reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/model_request.h"

namespace kiv::model {

std::expected<json::Value, WireFailure> build_messages_request(const ModelRequest& request,
                                                               const ProviderOptions& options);

// The thinking budget of a reasoning-effort word, if it names one.
std::optional<std::uint32_t> thinking_budget(std::string_view effort);

std::expected<ProviderReply, WireFailure> decode_messages_response(std::string_view body);

// What one stream keeps between its events.
struct MessagesStreamState {
  std::unordered_map<std::uint32_t, std::string> tool_block_ids;
  std::uint32_t input_token_count = 0;
};

// One event, by its name and data, to at most one reply event.
std::expected<std::optional<ReplyEvent>, WireFailure> decode_messages_event(
    std::string_view name, std::string_view data, MessagesStreamState& state);

}  // namespace kiv::model
