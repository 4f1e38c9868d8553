// A map behind its own mutex that a holder dying mid-change leaves broken
// (tests break it on purpose): the in-memory tables of the guarded send.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv::ai {

template <class Value>
class GuardedTable {
 public:
  using Map = std::unordered_map<std::string, Value>;

  // false (and `use` not run) when broken.
  bool with_lock(const std::function<void(Map&)>& use) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    use(map_);
    return true;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Map map_;
};

}  // namespace kiv::ai
