// The model slots of the configuration and what probing one found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::ai {

// Which kind of AI work a model configuration serves; its name is the
// lower-case word, also inside credential account names.
enum class ModelSlot : std::uint8_t { assistant, summarizer, embedding };
std::string_view model_slot_name(ModelSlot slot);

// What one connection probe found: whether the model answered, how long
// the call took and "连接成功" or the failure as "<code>: <message>".
struct ConnectionTestResult {
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::string detail;
};

}  // namespace kiv::ai
