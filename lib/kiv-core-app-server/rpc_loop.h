// The RPC loop: the core's single dispatcher and the only writer of standard
// output. It receives everything on one event channel and handles it in
// arrival order: frames read by "stdin-reader", replies finished by
// "product-contract" workers, the core's own requests forwarded by
// "ide-host-rpc" and notifications forwarded by "notify-bridge".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/frame.h"
#include "kiv-core-app-server/product_context.h"

namespace kiv::core {

// Why the loop ended badly; `kind` names the sort of failure for the
// "Error: " line.
struct LoopError {
  std::string kind;
  std::string message;
};

struct FrameRead {
  FrameOutcome outcome;
};
struct OutboundNotification {
  Notification notification;
};
struct WorkerReplied {
  Response response;
};
struct HostCall {
  Request request;
};
using LoopEvent = std::variant<FrameRead, OutboundNotification, WorkerReplied, HostCall>;

// Runs until "shutdown" or a stopping refusal is answered, standard input
// ends, or a read, write or thread start fails. Threads it started are
// never joined.
std::expected<void, LoopError> rpc_event_loop(std::shared_ptr<ProductContext> context, int in_fd,
                                              int out_fd);

}  // namespace kiv::core
