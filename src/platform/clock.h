#pragma once
// The clock seam. The recorder, the call watcher and the update thread take
// `now()` and their sleeps from a Clock so that tests can drive hours of
// timing rules without waiting.
//
// `system_clock()` is the monotonic clock of the machine. `FakeClock` is a
// simulated clock: its `sleep` returns at once after moving simulated time
// forward, so a loop that sleeps 3 s per pass runs an hour of passes in
// microseconds. Waits on channels honour the same rule (see channel.h).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

struct Clock {
  std::function<Instant()> now;
  std::function<void(Duration)> sleep;
  // True for a simulated clock, whose sleeps only move time forward.
  bool simulated = false;
};

Clock system_clock();

// Simulated time shared by the Clock values made from it. Thread-safe.
class FakeClock {
 public:
  explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1));
  Instant now() const;
  void advance(Duration d);
  Clock clock() const;

 private:
  struct Shared {
    std::atomic<Instant::rep> ticks;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
