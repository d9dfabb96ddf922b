#pragma once
// Audio tracks: where the sound servers' callback threads leave samples and
// where the recording thread picks them up.
//
// A recording keeps two tracks, "you" (the microphone) and "others" (the
// computer's sound). Each stores mono 32-bit float samples at 48,000 Hz and
// hands them out at 16,000 Hz, with their place in the recording in ms.
//
// Sharing and locking:
// - A Track is shared by reference counting (std::shared_ptr) between the
//   recording thread and the capture callbacks; it goes away with its last
//   holder.
// - `samples`, `taken`, `last_push` and `wall` sit behind their own mutexes
//   (Locked), each held only for an append, a drain, a read, a restamp or a
//   count. No operation holds two of them at once, so there is no lock order
//   to respect.
// - `level` is a relaxed atomic: one callback thread writes it (read, compute,
//   write, not as one atomic step) and the recording thread reads it without
//   locking. A slightly stale value is fine for a meter.
// - `push`/`push_at` run on audio callback threads; `take`/`idle`/`keep_up`/
//   `settle` on the recording thread. The microphone watchdog's worker also
//   calls `keep_up` and restamps `last_push` (record.h, `fill_gap`).
// - What goes in is decided under `wall` and appended under `samples`
//   afterwards; two sources feeding one track at once (a microphone and
//   the one replacing it) may therefore append in the other order than
//   they decided (and silence put in where a shortfall began may land a
//   block off), but the count on the wall clock always holds.
//
// Keeping to the wall clock: both tracks of a recording share one time zero
// (`origin`), and each keeps its sample count on the wall clock since then,
// so that pieces cut at the same moment cover the same stretch of the
// meeting and the echo canceller's offset keeps fitting. The count is
// compared with the wall clock after every push:
// - A source hands over each block a little after it was made, usually
//   well within WALL_LAG.
// - Sound can also come late and whole: the sound server keeps what a
//   client does not read while that client's threads are held up (a busy
//   machine, a paused process) and hands it over afterwards as a burst.
//   Arrival time is then not capture time, and the burst makes up the
//   shortfall by itself.
// - Sound can be lost: a sound server that stalled hands over less than
//   the stall lasted, with no sign of where; a stream that starts late has
//   nothing for the time before it.
// A shortfall of more than WALL_LAG is therefore only noted at first, with
// the place in the track where it began. Silence goes in only once it is
// known to be lost: when it has stood for WALL_SETTLE while the source kept
// handing over sound and the burst that could still make it up is over
// (the smallest shortfall seen has not shrunk by more than WALL_JITTER for
// that long). The silence is that smallest shortfall, put in where the
// shortfall began, so the sound after it keeps its place. A cut (`keep_up`)
// or the end (`settle`) of a source that hands over nothing fills in the
// same way, at the place the shortfall began, or at the end when none was
// noted. From the first fill on, the track is held to the wall clock: a
// push takes only as much as fits up to now (plus WALL_SLACK), keeping the
// newest part of the block, so that sound a stuck server hands over late
// for time already filled is not counted twice. The recording loop waits a
// moment for late sound before a cut and at the stop (record.h), then
// brings each track up to the wall clock before the cut (`keep_up`) and
// ends it exactly at the stop (`settle`).
//
// The arithmetic below is single precision in a fixed order (see track.cpp):
// this file is built with -ffp-contract=off.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/locked.h"

namespace meeting {

// The rate every track stores, and the rate takes hand out.
inline constexpr uint32_t TRACK_RATE = 48000;
inline constexpr uint32_t TAKE_RATE = 16000;
// How far a held track may run ahead of the wall clock: what a source
// hands over in one go beyond the time that passed, and a clock a little
// faster than ours.
inline constexpr platform::Duration WALL_SLACK = std::chrono::milliseconds(50);
// How far a track may fall behind the wall clock before the shortfall is
// noted: more than a sound server's usual delay in handing over a block (a
// 20-ms fragment, read at most 50 ms late), less than what would put the
// pieces of the two tracks noticeably out of step.
inline constexpr platform::Duration WALL_LAG = std::chrono::milliseconds(150);
// How long a noted shortfall must stand, while the source hands over sound
// and without shrinking by more than WALL_JITTER, before it counts as lost.
// A burst of held-back sound comes in far less time.
inline constexpr platform::Duration WALL_SETTLE = std::chrono::milliseconds(500);
inline constexpr platform::Duration WALL_JITTER = std::chrono::milliseconds(20);

// What `Track::take` drains: owned by the caller.
struct Raw {
  std::vector<float> samples;  // mono, 16,000 Hz
  std::optional<float> level;  // set by the cut for the microphone chunk
  std::string label;
  uint64_t start_ms = 0;  // from the track's first sample
  uint64_t end_ms = 0;    // always at least start_ms + 1
};

struct Track {
  // `Track::new` of the recorder: an empty track stamped "now" on `clock`,
  // whose time zero is `origin` (now when none is given). Made through this
  // factory only, so that it is always reference-counted.
  static std::shared_ptr<Track> create(std::string label, platform::Clock clock,
                                       std::optional<platform::Instant> origin = std::nullopt);

  // Time since the last non-empty push (or since creation).
  platform::Duration idle() const;

  // Appends a block already at 48,000 Hz, then updates `level` and
  // `last_push`. An empty block changes nothing. A held track takes only
  // the newest part that fits it; a shortfall is noted, or once known to
  // be lost filled with silence where it began (see above). A settled
  // track takes nothing.
  void push(std::span<const float> block);

  // The same for a block at `rate`; 0 means "already at the track's rate".
  // Each block is converted on its own: nothing carries over between blocks.
  void push_at(std::span<const float> block, uint32_t rate);

  // Drains everything pushed since the last take, at 16,000 Hz. Nothing when
  // no sample was pushed since then.
  std::optional<Raw> take();

  // Brings the track up to the wall clock at `now` with silence when it is
  // further behind than `lag`, and holds it to the wall clock from then on.
  // The silence goes where a noted shortfall began, else at the end.
  // Returns how many samples of silence went in. `last_push` and `level`
  // are left alone.
  uint64_t keep_up(platform::Instant now, platform::Duration lag);

  // Ends the track exactly at `end`: silence up to it (placed as by
  // `keep_up`), or the samples not yet taken beyond it dropped. Later
  // pushes and fills add nothing.
  void settle(platform::Instant end);

  // How much sound for the time up to `now` the track is still missing:
  // the wall clock's count less what was appended; zero when none.
  platform::Duration behind(platform::Instant now) const;

  // The samples that the wall clock allows at `now`: the time since
  // `origin` at the track's rate, rounded down.
  uint64_t wall_samples(platform::Instant now) const;

  // A shortfall of more than WALL_LAG, noted at a push and not yet known
  // to be lost.
  struct Shortfall {
    uint64_t since = 0;        // samples appended after the place where it began
    uint64_t least = 0;        // the smallest shortfall seen since, in samples
    uint64_t mark = 0;         // `least` as it was at `shrunk`
    platform::Instant shrunk;  // when `least` last came more than WALL_JITTER below `mark`
  };

  // Where the track stands against the wall clock.
  struct WallTime {
    uint64_t appended = 0;  // samples appended since creation, taken or not
    bool held = false;      // filled at least once: pushes beyond now are dropped
    bool settled = false;   // ended at the stop: nothing more goes in
    std::optional<Shortfall> shortfall;
  };

  const std::string label;
  const uint32_t rate = TRACK_RATE;
  const platform::Instant origin;                // the recording's time zero
  platform::Locked<std::vector<float>> samples;  // since the last take
  platform::Locked<uint64_t> taken;              // samples drained so far, at `rate`
  platform::Locked<platform::Instant> last_push;
  platform::Locked<WallTime> wall;
  std::atomic<float> level{0.0f};  // relaxed loads and stores only

  // Use `create`; public only for std::make_shared.
  Track(std::string label_, platform::Clock clock_, platform::Instant origin_);

 private:
  // Silence to put in: `count` zeros, `before` samples from the end of
  // what was appended (0: at the end).
  struct Fill {
    uint64_t count = 0;
    uint64_t before = 0;
  };
  // Under `wall`: fills the track up to `target` samples, where a noted
  // shortfall began, and holds it; the shortfall is settled.
  static Fill fill_to(WallTime& w, uint64_t target);
  // Appends `block`, then puts `fill` in, under the sample lock.
  void append(std::span<const float> block, Fill fill);

  const platform::Clock clock;
};

// Linear interpolation from one rate to another, without filtering: going
// down by a whole factor it keeps every n-th sample. `from` must not be 0
// when `x` is not empty.
std::vector<float> resample(std::span<const float> x, uint32_t from, uint32_t to);

// Interleaved frames of `channels` samples averaged to one channel; a short
// last frame is averaged over its own length. 0 or 1 channel: a copy.
std::vector<float> mono(std::span<const float> x, uint32_t channels);

}  // namespace meeting
