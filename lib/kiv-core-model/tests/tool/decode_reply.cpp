// Decodes one provider answer from a file and prints the reply or failure as
// JSON; the SDK differential test compares its output with the SDKs'.
// Usage: kiv-core-model-decode <protocol> <json|sse> <file> [status]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "kiv-core-model/wire_stream.h"

using kiv::json::Value;
using namespace kiv::model;

int main(int argc, char** argv) {
  // The status is optional, so three arguments are enough. Exit code 2 marks a bad call; a
  // provider answer that fails to decode is a normal result, printed as JSON with exit code 0.
  if (argc < 4) {
    std::cerr << "usage: kiv-core-model-decode <protocol> <json|sse> <file> [status]\n";
    return 2;
  }
  auto protocol = wire_protocol_from_name(argv[1]);
  auto mode = response_mode_from_name(argv[2]);
  // Binary mode keeps the line ends as they are in the file, which matters for event-stream
  // framing.
  std::ifstream in(argv[3], std::ios::binary);
  if (!protocol || !mode || !in) {
    std::cerr << "bad arguments\n";
    return 2;
  }
  std::stringstream body;
  body << in.rdbuf();
  // The same mode is used for the response and for the decode call below, so the decoder's
  // mismatch refusal cannot arise here.
  WireResponse response{static_cast<std::uint16_t>(argc > 4 ? std::stoi(argv[4]) : 200), *mode,
                        body.str()};
  auto reply = decode_provider_stream(*mode, *protocol, response);
  Value out = Value::object();
  if (!reply) {
    out["ok"] = false;
    out["failure"] = Value{{"kind", wire_failure_kind_name(reply.error().kind)},
                           {"message", reply.error().message}};
  } else {
    out["ok"] = true;
    Value calls = Value::array();
    for (const auto& call : reply->tool_calls) {
      calls.push_back(Value{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    }
    Value r{{"text", reply->text}, {"tool_calls", std::move(calls)}};
    // Absent reasoning is written as null rather than left out, and so is absent usage, which
    // keeps the reply's set of keys the same for each answer.
    r["reasoning"] = reply->reasoning ? Value(*reply->reasoning) : Value();
    if (reply->usage) {
      r["usage"] = Value{{"prompt_tokens", reply->usage->prompt_tokens},
                         {"completion_tokens", reply->usage->completion_tokens},
                         {"total_tokens", reply->usage->total_tokens}};
    } else {
      r["usage"] = nullptr;
    }
    out["reply"] = std::move(r);
  }
  // Sorted keys make the output independent of the order in which the members were set above.
  std::cout << kiv::json::write_sorted_compact(out) << "\n";
  return 0;
}
