// The registry of managed objects, keyed by type, from which the dispatcher
// injects the objects a command declares. Objects are registered once and
// live until the process ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kiv::app {

class ManagedState {
 public:
  // False when an object of that type is registered already (kept as is).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.emplace(key<T>(), std::shared_ptr<void>(std::move(object))).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(key<T>());
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  // One address per type; works for types only declared here.
  template <class T>
  static const void* key() {
    static const char id = 0;
    return &id;
  }

  mutable std::shared_mutex mutex_;
  std::map<const void*, std::shared_ptr<void>> objects_;
};

}  // namespace kiv::app
