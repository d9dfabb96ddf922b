#pragma once
// Managed states: objects registered once by type and looked up by type
// through the ShellHandle. Registering a type a second time keeps the first
// value. The registry's lock is held only for one insert or one lookup.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class StateRegistry {
 public:
  // False (and `value` discarded) when the type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace platform
