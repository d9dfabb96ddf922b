#pragma once
// An unbounded first-in first-out channel between threads.
//
// - `Sender<T>` is copyable; the channel counts its live senders. `send`
//   never blocks and fails (returns false) once the receiver is gone.
// - `Receiver<T>` is move-only and unique. Its receives tell a value, a
//   time-out and "every sender is gone" apart; queued values are still
//   delivered after the last sender went away.
//
// Locking: one mutex per channel, held only to push, pop or count. A
// receive on a simulated clock may call into the clock under it (clock.h);
// the clock never takes a channel's lock.
//
// Timed receives on a FakeClock follow the clock's rule (clock.h): simulated
// time moves only when every participating thread waits. A `send` to a
// receiver waiting on the clock ends its wait before `send` returns, so the
// value is never read as a time-out. A wait that ran out reports the
// time-out even when a value came in the same instant; the next receive
// takes it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.h"

namespace platform {

enum class RecvStatus { value, timeout, disconnected };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::value; }
};

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  // The receiver's wait on a simulated clock, while it waits there.
  std::shared_ptr<SimTime> sim;
  uint64_t sim_wait = 0;

  // Called with `mutex` held after a push or the last sender leaving.
  void wake_simulated_locked() {
    if (sim) sim->cut_short(sim_wait);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) { retain(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      core_ = other.core_;
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
      core_->wake_simulated_locked();
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void retain() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->wake_simulated_locked();
    }
    core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  Received<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits up to `timeout` of real time; `Duration::max()` waits for ever.
  Received<T> recv_timeout(Duration timeout) {
    const Instant deadline = deadline_after(std::chrono::steady_clock::now(), timeout);
    auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
    std::unique_lock lock(core_->mutex);
    if (deadline == Instant::max()) {
      core_->ready.wait(lock, ready);
    } else {
      core_->ready.wait_until(lock, deadline, ready);
    }
    return take_locked();
  }

  // Waits up to `timeout` on `clock`. On a simulated clock the wait takes
  // simulated time by the clock's rule (clock.h).
  Received<T> recv_timeout(Duration timeout, const Clock& clock) {
    if (!clock.sim) return recv_timeout(timeout);
    uint64_t serial = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->queue.empty() || core_->senders == 0) return take_locked();
      serial = clock.sim->begin(deadline_after(clock.sim->now(), timeout));
      core_->sim = clock.sim;
      core_->sim_wait = serial;
    }
    const bool cut = clock.sim->block(serial);
    std::lock_guard lock(core_->mutex);
    core_->sim.reset();
    core_->sim_wait = 0;
    if (!cut) return {RecvStatus::timeout, std::nullopt};
    return take_locked();
  }

  // Waits without a time limit for a value or for every sender to go.
  Received<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

 private:
  Received<T> take_locked() {
    if (!core_->queue.empty()) {
      Received<T> r{RecvStatus::value, std::move(core_->queue.front())};
      core_->queue.pop_front();
      return r;
    }
    return {core_->senders == 0 ? RecvStatus::disconnected : RecvStatus::timeout, std::nullopt};
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);  // destroyed outside the lock
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace platform
