// The send-request argument ("req") of the AI send and confirm commands.
#pragma once

#include <expected>
#include <string>

#include "app/dispatch/args.h"
#include "mail-ai/send/send_request_reader.h"

namespace kiv::app {

template <>
struct ArgReader<ai::SendRequest> {
  static std::expected<ai::SendRequest, std::string> read(const json::Value& v) {
    return ai::read_send_request(v);
  }
};

}  // namespace kiv::app
