// How background sync spaces the runs that a stream of mailbox changes asks
// for; test tools shorten it.
#pragma once

#include <chrono>

namespace kiv::app::sync {

// The pauses before runs that changes keep asking for. A server may report
// a change on every wait; without them each report is a full run at once.
// The first change after a quiet wait runs at once; each further change in
// a row waits `first`, then twice as long each time up to `cap`. A wait
// that times out (a quiet inbox) starts the row again; a failure does not.
struct ChangeFloor {
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds cap{30000};
};

}  // namespace kiv::app::sync
