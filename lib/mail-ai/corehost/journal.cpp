#include "mail-ai/corehost/journal.h"

#include <array>

namespace kiv::ai {

std::string_view fact_state_name(FactState state) {
  static constexpr std::array<std::string_view, 9> names = {
      "dispatched", "response_received", "completed", "rejected", "cancelled", "pending_unknown",
      "failed",     "succeeded",         "queued"};
  return names[static_cast<std::size_t>(state)];
}

}  // namespace kiv::ai
