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
//   calls `note_gap` and restamps `last_push` (record.h, `fill_gap`).
// - A block is resampled and what goes in is decided under `wall`, and it
//   is appended under `samples` afterwards; two sources feeding one track
//   at once (a microphone and the one replacing it) may therefore append
//   in the other order than they decided (and silence put in or taken back
//   where a shortfall began may land a block off), but the count on the
//   wall clock always holds. Taking silence back is a step of its own
//   under `samples`, between two steps under `wall`.
//
// Keeping to the wall clock: both tracks of a recording share one time zero
// (`origin`), and each keeps its sample count on the wall clock since then,
// so that pieces cut at the same moment cover the same stretch of the
// meeting and the echo canceller's offset keeps fitting. After every push
// the track measures its lag: the wall clock's count less what it holds.
// - A source hands over each block a little after it was made. The lag it
//   runs at (its latency, however long) is its `base`: the least lag of
//   its first window of FOLLOW_WINDOW. The time before a source began is
//   silence, put in when it begins (`starts_at`).
// - Every device keeps its own clock, off from ours by some parts per
//   million, so a source hands over a little more or less than real time.
//   The track follows that drift: the least lag of each window goes to a
//   controller that nudges the rate the source is resampled at, so that
//   the lag stays at `base` and the correction is spread over every block
//   (a few tenths of a percent at most for a real device, far too little
//   to hear). The resampler carries its position from block to block, so
//   no rounding of a block's length adds a drift of its own. A jump of the
//   least lag by more than FOLLOW_STEP from one window to the next is a
//   change of the source's latency, not drift: `base` moves with it and no
//   sound is moved.
// - Sound can come late and whole: the sound server keeps what a client
//   does not read while that client's threads are held up (a busy
//   machine, a paused process) and hands it over afterwards as a burst.
//   Arrival time is then not capture time, and the burst makes up the
//   shortfall by itself.
// - Sound can be lost: a sound server that stalled hands over less than
//   the stall lasted, with no sign of where; a stream that starts late has
//   nothing for the time before it.
// A lag of more than WALL_LAG over `base` is therefore only noted at first,
// with the place in the track where it began, and the window is set aside:
// stalls, pauses and bursts are no drift. Silence goes in only once the
// sound is known lost: when the shortfall has stood for WALL_SETTLE while
// the source kept handing over sound and the burst that could still make
// it up is over (the smallest shortfall seen has not shrunk by more than
// WALL_JITTER for that long). The silence is that smallest shortfall over
// `base` (what was lost, not the lag the source always runs at), put in
// where the shortfall began, so the sound after it keeps its place and the
// track keeps its lag. A cut (`keep_up`) or the end (`settle`) of a source
// that hands over nothing fills in the same way, at the place the
// shortfall began, or at the end when none was noted.
//
// From its first block the track is also held from above: a push takes
// only as much as fits up to now plus WALL_SLACK, keeping the newest part
// of the block, so a source far faster than real time cannot grow it
// without bound and sound a stuck server hands over late for time already
// filled is not counted twice. Silence is a guess, though: sound that
// would run ahead of the wall clock first takes back the latest silence
// put in, as long as no take has drained it yet (a source whose latency
// fell after its first sound was filled in gives its sound, not silence).
// The recording loop puts a cut off while late sound comes in and waits
// for it at the stop (record.h), cuts both tracks at one place and ends
// them exactly at the stop (`settle`).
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
// How far a track may run ahead of the wall clock: what a source hands
// over in one go beyond the time that passed.
inline constexpr platform::Duration WALL_SLACK = std::chrono::milliseconds(50);
// How far a track may fall behind its usual lag before the shortfall is
// noted: more than a sound server's usual delay in handing over a block (a
// 20-ms fragment, read at most 50 ms late), less than what would put the
// pieces of the two tracks noticeably out of step.
inline constexpr platform::Duration WALL_LAG = std::chrono::milliseconds(150);
// How long a noted shortfall must stand, while the source hands over sound
// and without shrinking by more than WALL_JITTER, before it counts as lost.
// A burst of held-back sound comes in far less time.
inline constexpr platform::Duration WALL_SETTLE = std::chrono::milliseconds(500);
inline constexpr platform::Duration WALL_JITTER = std::chrono::milliseconds(20);

// Following a source's clock. The least lag over each window is what the
// controller sees: a block is never early, only late by varying amounts.
inline constexpr platform::Duration FOLLOW_WINDOW = std::chrono::seconds(1);
// The controller's time constant: a drift that starts at once is caught
// within about this long, having moved the sound by at most 0.37 times
// the drift over it (37 ms for 1 %).
inline constexpr platform::Duration FOLLOW_TIME = std::chrono::seconds(10);
// Lags within this of `base` are left alone: a source on our clock is
// never resampled, and its blocks pass bit for bit.
inline constexpr platform::Duration FOLLOW_DEAD = std::chrono::milliseconds(10);
// A window whose least lag differs from the last one's by more than this
// saw the source's latency change: a drift of 1 % moves it by 10 ms, and
// a source that hands over in bursts makes it jitter by a few tens.
inline constexpr platform::Duration FOLLOW_STEP = std::chrono::milliseconds(100);
// The largest correction of a source's rate: twice the drift of a poor
// device.
inline constexpr double FOLLOW_MOST = 0.02;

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
  // factory only, so that it is always reference-counted. Every recording
  // stores 48,000 Hz; a test of hours of timing may ask for a lower rate.
  static std::shared_ptr<Track> create(std::string label, platform::Clock clock,
                                       std::optional<platform::Instant> origin = std::nullopt,
                                       uint32_t rate = TRACK_RATE);

  // Time since the last non-empty push (or since creation).
  platform::Duration idle() const;

  // Appends a block already at the track's rate, then updates `level` and
  // `last_push`. The same as `push_at` with the track's rate.
  void push(std::span<const float> block);

  // Appends a block at `rate` (0: the track's rate), resampled to the
  // track's rate and corrected for the source's drift, the position carried
  // from the last block. An empty block changes nothing. Only the newest
  // part that fits up to now plus WALL_SLACK is taken; a shortfall is
  // noted, or once known to be lost filled with silence where it began
  // (see above). A settled track takes nothing.
  void push_at(std::span<const float> block, uint32_t rate);

  // Drains what was pushed since the last take, at 16,000 Hz: everything,
  // or only the samples before `upto` (a place in the track, counted from
  // its first sample), the rest staying for the next take. Nothing when no
  // sample is drained.
  std::optional<Raw> take(std::optional<uint64_t> upto = std::nullopt);

  // Brings the track up to its usual lag behind the wall clock at `now`
  // with silence, when it is further behind than `lag`. The silence goes
  // where a noted shortfall began, else at the end. Returns how many
  // samples of silence went in. `last_push` and `level` are left alone.
  uint64_t keep_up(platform::Instant now, platform::Duration lag);

  // The source began at `start`: the time before it, since the track's
  // time zero, had no sound and is silence at once. Only on a track that
  // holds nothing yet. What the source hands over from then on sets the lag
  // it runs at, whatever that is.
  void starts_at(platform::Instant start);

  // A source that handed over nothing for a while (the microphone the
  // watchdog opened again): its shortfall is noted where the track stands,
  // as if a push had found it, so that it becomes silence of its size once
  // the new source's sound shows it lost, or is made up by sound the old
  // one still hands over.
  void note_gap(platform::Instant now);

  // Ends the track exactly at `end`: silence up to it (placed as by
  // `keep_up`), or the samples not yet taken beyond it dropped. Later
  // pushes and fills add nothing.
  void settle(platform::Instant end);

  // How much sound for the time up to `now` the track is still missing:
  // the wall clock's count less what was appended; zero when none.
  platform::Duration behind(platform::Instant now) const;

  // How much further behind the wall clock the track is at `now` than the
  // lag its source runs at; zero when it is not.
  platform::Duration lagging(platform::Instant now) const;

  // True while a noted shortfall is still being made up: it shrank within
  // the last WALL_SETTLE.
  bool catching_up(platform::Instant now) const;

  // The samples that the wall clock allows at `now`: the time since
  // `origin` at the track's rate, rounded down.
  uint64_t wall_samples(platform::Instant now) const;

  // A shortfall of more than WALL_LAG over the source's usual lag, noted at
  // a push and not yet known to be lost. Counts of samples.
  struct Shortfall {
    uint64_t since = 0;        // samples appended after the place where it began
    uint64_t least = 0;        // the smallest shortfall over the usual lag seen since
    uint64_t mark = 0;         // `least` as it was at `shrunk`
    platform::Instant shrunk;  // when `least` last came more than WALL_JITTER below `mark`
  };

  // The drift controller of the source feeding the track (see above).
  struct Follow {
    std::optional<int64_t> base;              // the lag the source runs at, in samples
    std::optional<int64_t> last_least;        // the least lag of the last window
    std::optional<platform::Instant> window;  // when the open window began
    int64_t window_least = 0;
    double integral = 0.0;    // the steady part of the correction
    double correction = 0.0;  // in force: blocks come out 1 + correction times as long
  };

  // Where the resampler stands between two blocks of one source.
  struct Carry {
    uint32_t rate = 0;  // of the source; 0 before the first block
    double pos = 0.0;   // of the next output sample, in input samples from the next block's first
  };

  // The latest silence put in, while a take may not have drained it yet.
  struct Filled {
    uint64_t at = 0;  // its first sample's place in the track
    uint64_t count = 0;
  };

  // Where the track stands against the wall clock.
  struct WallTime {
    uint64_t appended = 0;  // samples appended since creation, taken or not
    uint64_t silence = 0;   // of those, silence put in for lost sound
    bool settled = false;   // ended at the stop: nothing more goes in
    std::optional<Shortfall> shortfall;
    std::optional<Filled> filled;
    Follow follow;
    Carry carry;
    // The lag the source runs at, never below zero; zero until its first
    // window has shown it.
    int64_t usual_lag() const { return follow.base.value_or(0); }
  };

  const std::string label;
  const uint32_t rate = TRACK_RATE;
  const platform::Instant origin;                // the recording's time zero
  platform::Locked<std::vector<float>> samples;  // since the last take
  platform::Locked<uint64_t> taken;              // samples drained so far, at `rate`
  platform::Locked<platform::Instant> last_push;
  platform::Locked<WallTime> wall;
  std::atomic<float> level{0.0f};  // relaxed loads and stores only
  // The place in the track of the first sample of `samples`; written only
  // under the sample lock, so that it always matches what that lock guards.
  std::atomic<uint64_t> drained{0};

  // Use `create`; public only for std::make_shared.
  Track(std::string label_, platform::Clock clock_, platform::Instant origin_, uint32_t rate_);

 private:
  // Silence to put in: `count` zeros, `before` samples from the end of
  // what was appended (0: at the end).
  struct Fill {
    uint64_t count = 0;
    uint64_t before = 0;
  };
  // Under `wall`: fills the track up to `target` samples, where a noted
  // shortfall began; the shortfall is settled.
  static Fill fill_to(WallTime& w, uint64_t target);
  // Under `wall`: how much of `n` converted samples a push at `now` takes,
  // and the silence that goes in with it.
  struct Decision {
    uint64_t take = 0;
    Fill fill;
  };
  Decision decide(WallTime& w, uint64_t n, uint64_t wall_now, platform::Instant now) const;
  // Takes back up to `count` samples of the silence `filled` while they
  // wait in `samples`; returns how many it took back.
  uint64_t reclaim(const Filled& filled, uint64_t count);
  // Appends `block`, then puts `fill` in, under the sample lock.
  void append(std::span<const float> block, Fill fill);

  const platform::Clock clock;
};

// Linear interpolation from one rate to another, without filtering: going
// down by a whole factor it keeps every n-th sample. `from` must not be 0
// when `x` is not empty.
std::vector<float> resample(std::span<const float> x, uint32_t from, uint32_t to);

// The same for one block of a stream: converts `x` from `from` to `to`
// times (1 + `correction`), starting where `carry` stands and leaving it
// where the next block starts, so that a stream cut into blocks of any size
// comes out as one. A carry of another rate starts afresh.
std::vector<float> resample_on(std::span<const float> x, uint32_t from, uint32_t to,
                               double correction, Track::Carry& carry);

// Interleaved frames of `channels` samples averaged to one channel; a short
// last frame is averaged over its own length. 0 or 1 channel: a copy.
std::vector<float> mono(std::span<const float> x, uint32_t channels);

}  // namespace meeting
