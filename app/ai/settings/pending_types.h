// Argument types of commands whose owning subsystem is not built yet. Each
// owner replaces its alias by the real record or enumeration together with
// an `ArgReader` for it.
#pragma once

#include "app/dispatch/args.h"

namespace kiv::app::pending {

using SlotConfig = PendingRecord<"SlotConfig">;

using ModelSlot = Choice<"ModelSlot", "assistant", "summarizer", "embedding">;

}  // namespace kiv::app::pending
