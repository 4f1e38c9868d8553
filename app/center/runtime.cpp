/*
 * Waits for the sign-in table's lock and returns the table together with its guard.
 */
#include "app/center/runtime.h"

namespace kiv::center {

platform::Task<AuthFlowTable::Access> AuthFlowTable::lock() {
  auto acquiring = lock_.acquire();
  auto guard = co_await std::move(acquiring);
  co_return Access(std::move(guard), &flows_);
}

}  // namespace kiv::center
