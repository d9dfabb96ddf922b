/*
 * Provides the machine clock and the simulated time behind FakeClock. The system Clock wraps
 * steady_clock and `sleep_for`; a FakeClock's Clock reads SimTime's tick count and sleeps by
 * registering a wait with `begin` and blocking on it with `block`. SimTime keeps its waits and its
 * participants under one mutex, and `settle_locked` jumps time to the earliest deadline once the
 * pending waits number at least the participants plus the waiting non-participants. Each wait must
 * go through `begin`, then `block` or `finish`, which removes it and settles again; `cut_short`
 * lets a channel end a wait early.
 */
#include "platform/clock.h"

#include <algorithm>
#include <thread>

namespace platform {

Clock system_clock() {
  return Clock{
      [] { return std::chrono::steady_clock::now(); },
      [](Duration d) { std::this_thread::sleep_for(d); },
      false,
      nullptr,
  };
}

namespace detail {

SimTime::SimTime(Instant start) : ticks_(start.time_since_epoch().count()) {}

Instant SimTime::now() const {
  return Instant(Duration(ticks_.load()));
}

void SimTime::advance(Duration d) {
  std::lock_guard lock(mutex_);
  ticks_.fetch_add(d.count());
  const Instant now = this->now();
  for (Wait& w : waits_)
    if (!w.done && w.deadline <= now) w.done = true;
  changed_.notify_all();
}

bool SimTime::bound_locked(std::thread::id thread) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const Member& m) { return m.thread == thread; });
}

SimTime::Wait* SimTime::find_locked(uint64_t serial) {
  for (Wait& w : waits_)
    if (w.serial == serial) return &w;
  return nullptr;
}

// When every participant waits, jump to the earliest deadline and end the
// waits that are due. Ended waits count as running until their threads
// wait again, so one step happens at a time.
void SimTime::settle_locked() {
  size_t waiting = 0;
  Instant earliest = Instant::max();
  for (const Wait& w : waits_) {
    if (w.done) continue;
    ++waiting;
    earliest = std::min(earliest, w.deadline);
  }
  // Example: two members and one extra sleeper need three pending waits; while any member runs,
  // the count stays short and time stands still.
  if (waiting == 0 || waiting < members_.size() + extra_) return;
  if (earliest == Instant::max()) return;  // everyone idles: nothing is due
  // Time only moves forward: an earliest deadline already in the past leaves the ticks as they
  // are.
  if (earliest > now()) ticks_.store(earliest.time_since_epoch().count());
  for (Wait& w : waits_)
    if (!w.done && w.deadline <= earliest) w.done = true;
  changed_.notify_all();
}

uint64_t SimTime::begin(Instant deadline) {
  std::lock_guard lock(mutex_);
  const bool extra = !bound_locked(std::this_thread::get_id());
  if (extra) ++extra_;
  const uint64_t serial = next_serial_++;
  // A deadline already reached is marked done at once, so the coming `block` returns without
  // waiting.
  waits_.push_back(Wait{serial, deadline, extra, deadline <= now(), false});
  settle_locked();
  return serial;
}

bool SimTime::block(uint64_t serial) {
  std::unique_lock lock(mutex_);
  bool cut = false;
  changed_.wait(lock, [&] {
    const Wait* w = find_locked(serial);
    if (w != nullptr) cut = w->cut;
    // A wait already removed by `finish` also ends the block, with `cut` left false.
    return w == nullptr || w->done;
  });
  lock.unlock();
  // The lock is released first because `finish` takes the same mutex.
  finish(serial);
  return cut;
}

void SimTime::cut_short(uint64_t serial) {
  std::lock_guard lock(mutex_);
  // A wait that already ended by time keeps `cut` false, so the channel reports its time-out even
  // if a value arrived.
  if (Wait* w = find_locked(serial); w && !w->done) {
    w->done = true;
    w->cut = true;
    changed_.notify_all();
  }
}

void SimTime::finish(uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it =
      std::find_if(waits_.begin(), waits_.end(), [&](const Wait& w) { return w.serial == serial; });
  if (it == waits_.end()) return;
  if (it->extra) --extra_;
  waits_.erase(it);
  // A thread without a participation stops taking part: the others may be
  // waiting on it.
  settle_locked();
}

uint64_t SimTime::join() {
  std::lock_guard lock(mutex_);
  // Members draw their ids from the same counter as wait serials.
  const uint64_t id = next_serial_++;
  members_.push_back(Member{id, {}});
  return id;
}

void SimTime::bind(uint64_t member) {
  std::lock_guard lock(mutex_);
  for (Member& m : members_)
    if (m.id == member) m.thread = std::this_thread::get_id();
}

void SimTime::leave(uint64_t member) {
  std::lock_guard lock(mutex_);
  // The remaining waiters may now make up every participant, so time may move.
  std::erase_if(members_, [&](const Member& m) { return m.id == member; });
  settle_locked();
}

}  // namespace detail

FakeClock::FakeClock(Instant start) : sim_(std::make_shared<detail::SimTime>(start)) {}

Instant FakeClock::now() const {
  return sim_->now();
}

void FakeClock::advance(Duration d) {
  sim_->advance(d);
}

Clock FakeClock::clock() const {
  auto sim = sim_;
  return Clock{
      [sim] { return sim->now(); },
      [sim](Duration d) { (void)sim->block(sim->begin(deadline_after(sim->now(), d))); },
      true,
      sim,
  };
}

}  // namespace platform
