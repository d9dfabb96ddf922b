#pragma once
// Synthetic meetings for the echo canceller's tests and benchmark: speech-like
// bursts as the computer's sound, and a microphone that hears them again
// through a small room. Everything is plain IEEE arithmetic on a fixed
// pseudo-random sequence (no libm), so the same seed gives the same bits on
// every build.

#include <cstdint>
#include <span>
#include <vector>

#include "meeting/cut.h"
#include "meeting/track.h"

namespace meeting::scene {

inline constexpr size_t RATE = 16000;
inline constexpr size_t CHUNK = 15 * RATE;  // one cut of 15 s

struct Rng {
  uint64_t state;
  uint64_t next();
  float uniform();  // in [-1, 1)
  size_t below(size_t n);
};

// Voiced syllables of 100-250 ms in phrases of 4-12, with pauses of
// 0.3-1 s between phrases; an RMS of about 0.1 while speaking.
std::vector<float> speech_like(size_t n, uint64_t seed);

// Uniform noise of the given peak.
std::vector<float> noise(size_t n, float peak, uint64_t seed);

// A room response at 16 kHz: the direct sound (gain 1) and decaying
// reflections over `length` samples.
struct Room {
  std::vector<size_t> at;
  std::vector<float> gain;
};
Room room(size_t length, uint64_t seed);

// What a microphone hears: `source` through `room`, `delay` samples late,
// scaled by `level`, plus `hiss`.
std::vector<float> hear(std::span<const float> source, const Room& room, size_t delay, float level,
                        std::span<const float> hiss);

// A recording seen by its cuts: both tracks fed the way capture feeds them
// (10-ms blocks at 48 kHz, each 16 kHz sample repeated three times, so that
// a take gives the 16 kHz samples back exactly) and cut every 15 s. Each
// track keeps time of its own, which moves on as its sound comes in, so
// that a test lays out each track's sound as it likes.
struct Recording {
  platform::FakeClock you_time, others_time;
  std::shared_ptr<Track> you = Track::create("you", you_time.clock());
  std::shared_ptr<Track> others = Track::create("others", others_time.clock());
  Aec aec;
  std::pair<PieceSender, PieceReceiver> pieces = platform::channel<std::optional<Piece>>();

  // Feeds [from, to) of both signals (an empty signal feeds nothing) and
  // cuts; returns the pieces that cut sent.
  std::vector<Piece> cut_span(std::span<const float> mic, std::span<const float> ref, size_t from,
                              size_t to);
};

// Feeds `x16k` to `track` as capture would, `time` moving on by each
// block's length before it comes.
void feed(Track& track, platform::FakeClock& time, std::span<const float> x16k);

// The 16-bit samples of a piece's WAV as floats in [-1, 1].
std::vector<float> piece_samples(const Piece& piece);

}  // namespace meeting::scene
