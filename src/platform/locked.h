#pragma once
// A value reachable only under its mutex, through short named steps:
//   zoom.with([](double& f) { f = 1.0; });
// Never call out to the shell, the network or a join from inside `with`.

#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& step) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(value_);
  }
  template <class F>
  decltype(auto) with(F&& step) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(value_);
  }
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace platform
