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
// - `push`/`push_at` run on audio callback threads; `take`/`idle` on the
//   recording thread. The recording loop's microphone watchdog also appends
//   silence to `samples`, restamps `last_push` and sets `wall` directly,
//   through `with`: from the worker that opens the microphone again, or
//   from the audio thread just before the new stream's first block.
//
// Keeping to the wall clock: once the watchdog has filled a gap with
// silence, that silence stands for the time up to the fill. A server that
// was stuck may then hand over the sound it held back for that very time,
// all at once; counted as well, it would put the track ahead of the other
// one for the rest of the recording. So from a fill on, a push takes only
// as much as the wall clock has moved since (plus WALL_SLACK), keeping the
// newest part of the block and dropping the rest. Sound that comes as it is
// made always fits; a track that was never filled takes everything.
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
// How far a filled track may run ahead of the wall clock: what a source
// hands over in one go beyond the time that passed, and a clock a little
// faster than ours.
inline constexpr platform::Duration WALL_SLACK = std::chrono::milliseconds(50);

// What `Track::take` drains: owned by the caller.
struct Raw {
  std::vector<float> samples;  // mono, 16,000 Hz
  std::optional<float> level;  // set by the cut for the microphone chunk
  std::string label;
  uint64_t start_ms = 0;  // from the track's first sample
  uint64_t end_ms = 0;    // always at least start_ms + 1
};

struct Track {
  // `Track::new` of the recorder: an empty track stamped "now" on `clock`.
  // Made through this factory only, so that it is always reference-counted.
  static std::shared_ptr<Track> create(std::string label, platform::Clock clock);

  // Time since the last non-empty push (or since creation).
  platform::Duration idle() const;

  // Appends a block already at 48,000 Hz, then updates `level` and
  // `last_push`. An empty block changes nothing. After a fill, only the
  // newest part that fits the wall clock is taken (see above).
  void push(std::span<const float> block);

  // The same for a block at `rate`; 0 means "already at the track's rate".
  // Each block is converted on its own: nothing carries over between blocks.
  void push_at(std::span<const float> block, uint32_t rate);

  // Drains everything pushed since the last take, at 16,000 Hz. Nothing when
  // no sample was pushed since then.
  std::optional<Raw> take();

  // Where the track stands against the wall clock after a fill: the fill's
  // end, and how many samples pushes have added since. No `since`: the
  // track was never filled and takes every push whole.
  struct WallTime {
    std::optional<platform::Instant> since;
    uint64_t pushed = 0;
  };

  const std::string label;
  const uint32_t rate = TRACK_RATE;
  platform::Locked<std::vector<float>> samples;  // since the last take
  platform::Locked<uint64_t> taken;              // samples drained so far, at `rate`
  platform::Locked<platform::Instant> last_push;
  platform::Locked<WallTime> wall;
  std::atomic<float> level{0.0f};  // relaxed loads and stores only

  // Use `create`; public only for std::make_shared.
  Track(std::string label_, platform::Clock clock_);

 private:
  // How many of the `n` samples of a push at `now` fit in the wall time
  // since the last fill (all of them without a fill); counted as pushed.
  size_t room(size_t n, platform::Instant now);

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
