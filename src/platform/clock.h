#pragma once
// The clock seam. The recorder, the call watcher and the update thread take
// `now()` and their sleeps from a Clock so that tests can drive hours of
// timing rules without waiting.
//
// `system_clock()` is the monotonic clock of the machine. `FakeClock` is a
// simulated clock. Its time moves by one rule, which keeps tests with
// several threads deterministic:
//
//   Simulated time moves only when every thread that takes part in it is
//   waiting on it. It then jumps to the earliest deadline among those waits
//   and ends exactly the waits that are due.
//
// A thread waits on the clock in `Clock::sleep`, in a timed receive given the
// clock (channel.h) and inside `idle`. Who takes part:
// - a thread while it waits on the clock. A thread alone on a clock so sees
//   every sleep and time-out pass at once: a loop that sleeps 3 s per pass
//   runs an hour of passes in microseconds.
// - a thread that holds a `Participation`, for as long as it holds it, also
//   while it runs. Take one with `participate` on the test's own thread when
//   it sends to a thread under test, and start threads under test (and the
//   threads they start) with `start_thread`, which takes one before the
//   thread exists. While a participant runs (a pass of a loop, an HTTP
//   request), simulated time stands still.
// - A participant that blocks on anything but this clock (a join, a receive
//   without a time-out, a real-time wait) does it inside `idle(clock, ...)`:
//   it then counts as waiting without a deadline. Forgetting it hangs the
//   test; it never makes it flaky.
// A value sent to a receiver that waits on the clock ends that wait before
// `send` returns, so it is never read as a time-out, and time cannot move
// between the send and the receiver taking the value. `FakeClock::advance`
// moves time from outside and ends the waits it makes due.
//
// A participant that sleeps a moment (say 1 ms) returns only once every
// other participant waits again: a test's way to let the threads under test
// finish what a send started before it looks at the outcome.
//
// Hold at most one Participation per thread and clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace platform {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

// `from + d`, or the end of time when that would overflow (a wait with
// `Duration::max()` waits for ever instead of ending at once).
inline Instant deadline_after(Instant from, Duration d) {
  if (d <= Duration::zero()) return from;
  if (d >= Instant::max() - from) return Instant::max();
  return from + d;
}

namespace detail {

// The shared state of one simulated time. Every member takes `mutex`; a
// channel's lock may be held while calling in (never the other way round).
class SimTime {
 public:
  explicit SimTime(Instant start);
  Instant now() const;
  void advance(Duration d);

  // A wait on the clock until `deadline` (Instant::max(): none). `begin`
  // registers it and returns its serial; `block` waits until it is due or
  // cut short, forgets it and tells whether it was cut short.
  uint64_t begin(Instant deadline);
  bool block(uint64_t serial);
  // Ends the wait `serial` now, if it still runs (a value or a disconnect
  // arrived). Idempotent; a finished serial is never reused.
  void cut_short(uint64_t serial);
  // Removes the wait `serial`, due or not.
  void finish(uint64_t serial);

  uint64_t join();  // a participation, not yet tied to a thread
  void bind(uint64_t member);
  void leave(uint64_t member);

 private:
  struct Wait {
    uint64_t serial;
    Instant deadline;
    bool extra;  // the waiting thread holds no participation
    bool done = false;
    bool cut = false;  // ended by cut_short, not by time
  };
  struct Member {
    uint64_t id;
    std::thread::id thread;  // default: not tied yet
  };
  bool bound_locked(std::thread::id thread) const;
  void settle_locked();
  Wait* find_locked(uint64_t serial);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<Instant::rep> ticks_;
  std::vector<Wait> waits_;
  std::vector<Member> members_;
  size_t extra_ = 0;  // threads waiting without a participation
  uint64_t next_serial_ = 1;
};

}  // namespace detail

struct Clock {
  std::function<Instant()> now;
  std::function<void(Duration)> sleep;
  // True for a simulated clock, whose sleeps only move time forward.
  bool simulated = false;
  // The simulated time behind a FakeClock's Clock; null for the system clock.
  std::shared_ptr<detail::SimTime> sim;
};

Clock system_clock();

// Simulated time shared by the Clock values made from it. Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1));
  Instant now() const;
  // Moves time forward from outside and ends the waits that became due.
  void advance(Duration d);
  Clock clock() const;

 private:
  std::shared_ptr<detail::SimTime> sim_;
};

// A thread's share in simulated time (see the rule above). Empty, and
// without effect, for the system clock.
class Participation {
 public:
  Participation() = default;
  Participation(std::shared_ptr<detail::SimTime> sim, uint64_t member)
      : sim_(std::move(sim)), member_(member) {}
  Participation(Participation&& other) noexcept
      : sim_(std::move(other.sim_)), member_(other.member_) {}
  Participation& operator=(Participation&& other) noexcept {
    if (this != &other) {
      release();
      sim_ = std::move(other.sim_);
      member_ = other.member_;
    }
    return *this;
  }
  Participation(const Participation&) = delete;
  Participation& operator=(const Participation&) = delete;
  ~Participation() { release(); }

  // Ties the participation to the calling thread.
  void bind() const {
    if (sim_) sim_->bind(member_);
  }

 private:
  void release() {
    if (sim_) sim_->leave(member_);
    sim_.reset();
  }
  std::shared_ptr<detail::SimTime> sim_;
  uint64_t member_ = 0;
};

// A participation of the calling thread in `clock`'s time.
inline Participation participate(const Clock& clock) {
  if (!clock.sim) return {};
  Participation p(clock.sim, clock.sim->join());
  p.bind();
  return p;
}

// Starts `body` on a joinable thread that takes part in `clock`'s simulated
// time from before it exists until it ends. A plain thread for the system
// clock. A thread that cannot be started is the fatal "failed to spawn
// thread".
template <class F>
std::thread start_thread(const Clock& clock, F body) {
  Participation part;
  if (clock.sim) part = Participation(clock.sim, clock.sim->join());
  try {
    return std::thread([part = std::move(part), body = std::move(body)]() mutable {
      part.bind();
      body();
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Runs `wait` (a join, a receive without a time-out) counted as a wait on
// `clock` without a deadline, so simulated time can move meanwhile.
template <class F>
decltype(auto) idle(const Clock& clock, F&& wait) {
  if (!clock.sim) return std::forward<F>(wait)();
  struct Done {
    detail::SimTime& sim;
    uint64_t serial;
    ~Done() { sim.finish(serial); }
  } done{*clock.sim, clock.sim->begin(Instant::max())};
  return std::forward<F>(wait)();
}

}  // namespace platform
