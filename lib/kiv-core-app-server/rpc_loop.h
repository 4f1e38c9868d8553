// The RPC loop: one thread reads frames from standard input, the loop thread
// handles them in arrival order and is the only writer of standard output.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kiv-core-app-server/product_context.h"

namespace kiv::core {

// Why the loop ended badly; `kind` names the sort of failure for the
// "Error: " line.
struct LoopError {
  std::string kind;
  std::string message;
};

std::expected<void, LoopError> rpc_event_loop(std::shared_ptr<ProductContext> context, int in_fd,
                                              int out_fd);

}  // namespace kiv::core
