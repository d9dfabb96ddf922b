#pragma once
// An unbounded first-in first-out channel between threads.
//
// - `Sender<T>` is copyable; the channel counts its live senders. `send`
//   never blocks and fails (returns false) once the receiver is gone.
// - `Receiver<T>` is move-only and unique. Its receives tell a value, a
//   time-out and "every sender is gone" apart; queued values are still
//   delivered after the last sender went away.
//
// Locking: one mutex per channel, held only to push, pop or count.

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
      --core_->senders;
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

  // Waits up to `timeout` of real time.
  Received<T> recv_timeout(Duration timeout) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout,
                          [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

  // Waits up to `timeout` on `clock`. A simulated clock does not wait: when
  // nothing is queued it moves simulated time forward by the whole time-out
  // and reports it, so loops driven by a FakeClock stay deterministic.
  Received<T> recv_timeout(Duration timeout, const Clock& clock) {
    if (!clock.simulated) return recv_timeout(timeout);
    auto got = try_recv();
    if (got.status != RecvStatus::timeout) return got;
    clock.sleep(timeout);
    return try_recv();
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
