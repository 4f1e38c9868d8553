/*
 * Turns a model slot into its lower-case word; a value outside the enum comes out as "assistant".
 */
#include "mail-ai/settings/model_slot.h"

namespace kiv::ai {

std::string_view model_slot_name(ModelSlot slot) {
  switch (slot) {
    case ModelSlot::assistant:
      return "assistant";
    case ModelSlot::summarizer:
      return "summarizer";
    case ModelSlot::embedding:
      return "embedding";
  }
  return "assistant";
}

}  // namespace kiv::ai
