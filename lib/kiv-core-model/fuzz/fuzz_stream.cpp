// Fuzzes the event-stream splitter and every reply decoder. The first byte
// picks the protocol and response mode; the rest is the provider's body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kiv-core-model/claude.h"
#include "kiv-core-model/openai_compatible.h"
#include "kiv-core-model/openai_responses.h"
#include "kiv-core-model/wire_stream.h"

using namespace kiv::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const WireProtocol protocols[] = {WireProtocol::openai_chat, WireProtocol::openai_responses,
                                    WireProtocol::anthropic_messages};
  WireProtocol protocol = protocols[data[0] % 3];
  ResponseMode mode = (data[0] / 3) % 2 == 0 ? ResponseMode::sse : ResponseMode::json;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto reply = decode_provider_stream(mode, protocol, WireResponse{200, mode, body});
  if (reply) {
    // A successful stream never leaves a tool call without id or name.
    for (const auto& call : reply->tool_calls) {
      if (mode == ResponseMode::sse && (call.id.empty() || call.name.empty())) __builtin_trap();
    }
  }

  // Each event also goes through the other protocols' event readers.
  ItemCallIds item_call_ids;
  PendingToolCalls pending;
  MessagesStreamState messages;
  for (const std::string& event : split_sse_events(body)) {
    if (event.empty() || event.find("\n\n") != std::string::npos) __builtin_trap();
    (void)completion_marker(protocol, event);
    (void)decode_responses_event(event, item_call_ids);
    (void)decode_chat_chunk(event, pending);
    (void)decode_messages_event("content_block_delta", event, messages);
  }
  (void)decode_chat_completion(body);
  (void)decode_responses_object(body);
  (void)decode_messages_response(body);
  return 0;
}
