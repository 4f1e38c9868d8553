// The strict reader of a send request as the web UI sends it: an object of
// the eight members (none other) or their values in order, 7 or 8 of them.
#pragma once

#include <expected>
#include <string>

#include "base/json_value.h"
#include "mail-ai/send/send_request.h"

namespace kiv::ai {

// Values as sent (nothing trimmed). One fault is reported: the first bad
// key in ascending key order, then the first missing member in declaration
// order; the error is the reader's text.
std::expected<SendRequest, std::string> read_send_request(const json::Value& value);

}  // namespace kiv::ai
