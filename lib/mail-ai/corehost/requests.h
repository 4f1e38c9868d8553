// The core's own requests during a framed call: "product/tool@dispatch"
// and "product/transport@send". Each is checked against the open session,
// journalled before its effect and answered with one "result" frame.
#pragma once

#include "base/json.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/dispatch.h"

namespace kiv::ai {

void dispatch_core_request(CoreConnection& connection, const json::Value& frame,
                           DomainDispatcher& dispatcher);

}  // namespace kiv::ai
