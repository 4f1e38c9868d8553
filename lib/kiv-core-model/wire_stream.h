// Turns the host's transport answer into one provider reply: status, mode
// and size checks, JSON replies with their completion check, and event
// streams cut into events, decoded per protocol and folded into the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiv-core-model/model_reply.h"
#include "kiv-core-model/wire_records.h"

namespace kiv::model {

inline constexpr std::size_t kMaxProviderBody = 16 * 1024 * 1024;

std::expected<ProviderReply, WireFailure> decode_provider_stream(ResponseMode expected_mode,
                                                                 WireProtocol protocol,
                                                                 const WireResponse& response);

// The events of an event-stream body: each the non-empty lines of one block,
// joined by line feeds, with invalid UTF-8 replaced and line ends removed.
std::vector<std::string> split_sse_events(std::string_view body);

// Whether one event carries the protocol's sign that the reply is finished.
bool completion_marker(WireProtocol protocol, std::string_view event);

struct PendingToolCall {
  std::string id;
  std::string name;
  bool announced = false;
};
using PendingToolCalls = std::map<std::uint32_t, PendingToolCall>;

// One OpenAI-compatible chat event to its reply events.
std::expected<std::vector<ReplyEvent>, WireFailure> decode_chat_chunk(std::string_view event,
                                                                      PendingToolCalls& pending);

}  // namespace kiv::model
