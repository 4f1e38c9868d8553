// The initialize handshake: the first call on every new connection. The
// core must echo the product binding this program is paired with, say that
// execution is available and announce exactly this contract's methods.
#pragma once

#include <expected>
#include <string>

#include "base/json.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/corehost_package.h"

namespace kiv::ai {

// {"contract","profile","pack":{...}} from the pin's pack values.
json::Value product_binding(const TrustedCorePin& pin);

std::expected<void, std::string> initialize_core(CoreConnection& connection,
                                                 const TrustedCorePin& pin);

// True when an initialize result matches the binding that was sent.
bool initialize_reply_matches(const json::Value& result, const json::Value& binding);

}  // namespace kiv::ai
