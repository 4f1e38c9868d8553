// Argument types of commands whose owning subsystem is not built yet. Each
// owner replaces its alias by the real record or enumeration together with
// an `ArgReader` for it.
#pragma once

#include "app/dispatch/args.h"

namespace kiv::app::pending {

using SlotConfig = PendingRecord<"SlotConfig">;
using FollowUpRow = PendingRecord<"FollowUpRow">;
using UnsubRow = PendingRecord<"UnsubRow">;

using ModelSlot = Choice<"ModelSlot", "assistant", "summarizer", "embedding">;
using CommitmentAction = Choice<"CommitmentAction", "toSchedule", "done", "dismiss">;

}  // namespace kiv::app::pending
