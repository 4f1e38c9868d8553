// Framed calls to the core: "Content-Length: <n>" CR LF CR LF and n bytes
// of compact JSON, both ways. A call sends one request and reads frames
// until its reply, answering the core's own requests on the way.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/dispatch.h"

namespace kiv::ai {

// The error text a call ends with when the operation was cancelled.
inline constexpr std::string_view kCancelledCallText =
    R"({"data":{"state":"cancelled","reason":"execution revoked"}})";

// One frame on the core's standard input; the caller holds the writer lock.
std::expected<void, std::string> write_core_frame(int fd, const json::Value& value);

// The call's result, or its error text: a transport failure ("read: core
// closed"), the compact JSON of the core's error reply, or the
// cancellation text. There is no time limit: cancelling kills the core.
std::expected<json::Value, std::string> core_call(CoreConnection& connection,
                                                  std::string_view method,
                                                  std::optional<json::Value> params,
                                                  DomainDispatcher& dispatcher);

}  // namespace kiv::ai
