// The key under which the host may recognise a re-sent provider request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::runtime {

// "pmr-" and the lower-case hex SHA-256 of: the session id, the request
// number as 8 bytes least significant first, the operation label ("single"
// or "tool_session") and the compact body text, without separators.
std::string idempotency_key(std::string_view session_id, std::uint64_t sequence,
                            std::string_view operation, std::string_view body);

}  // namespace kiv::runtime
