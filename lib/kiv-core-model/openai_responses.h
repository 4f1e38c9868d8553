// OpenAI Responses: the request body, the non-streamed reply object and the
// events of a streamed reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json_value.h"
#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/model_request.h"

namespace kiv::model {

std::expected<json::Value, WireFailure> build_responses_request(const ModelRequest& request,
                                                                const ProviderOptions& options);

std::expected<ProviderReply, WireFailure> decode_responses_object(std::string_view body);

// Output item id -> tool call id, for the arguments deltas that name only the item.
using ItemCallIds = std::unordered_map<std::string, std::string>;

// One event's text (its lines joined by line feeds) to at most one reply event.
std::expected<std::optional<ReplyEvent>, WireFailure> decode_responses_event(
    std::string_view text, ItemCallIds& item_call_ids);

}  // namespace kiv::model
