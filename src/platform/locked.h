#pragma once
// A value reachable only under its mutex, through short named steps:
//   zoom.with([](double& f) { f = 1.0; });
// Never call out to the shell, the network or a join from inside `with`.
//
// A step that fails (throws) would leave the value half-updated for the next
// holder, so the failure ends the process with the fatal status 101 while the
// lock is still held (log.h). There is no poisoned state to recover from.

#include <exception>
#include <mutex>
#include <utility>

namespace platform {

namespace detail {
[[noreturn]] void failed_under_lock(std::exception_ptr e);
}  // namespace detail

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& step) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(step)(value_);
    } catch (...) {
      detail::failed_under_lock(std::current_exception());
    }
  }
  template <class F>
  decltype(auto) with(F&& step) const {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(step)(value_);
    } catch (...) {
      detail::failed_under_lock(std::current_exception());
    }
  }
  T copy() const {
    std::lock_guard lock(mutex_);
    try {
      return value_;
    } catch (...) {
      detail::failed_under_lock(std::current_exception());
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace platform
