#include "platform/clock.h"

#include <thread>

namespace platform {

Clock system_clock() {
  return Clock{
      [] { return std::chrono::steady_clock::now(); },
      [](Duration d) { std::this_thread::sleep_for(d); },
      false,
  };
}

FakeClock::FakeClock(Instant start) : shared_(std::make_shared<Shared>()) {
  shared_->ticks.store(start.time_since_epoch().count());
}

Instant FakeClock::now() const { return Instant(Duration(shared_->ticks.load())); }

void FakeClock::advance(Duration d) { shared_->ticks.fetch_add(d.count()); }

Clock FakeClock::clock() const {
  auto shared = shared_;
  return Clock{
      [shared] { return Instant(Duration(shared->ticks.load())); },
      [shared](Duration d) {
        shared->ticks.fetch_add(d.count());
        // Let real threads that feed the simulated loop make progress.
        std::this_thread::yield();
      },
      true,
  };
}

}  // namespace platform
