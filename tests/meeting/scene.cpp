/*
 * Builds repeatable test sound from a splitmix64 generator: speech-like bursts, uniform noise, a
 * sparse room response, and a microphone mix that passes a source through that room. feed turns 16
 * kHz audio into 48 kHz blocks and moves a track's fake clock on before each push.
 * Recording::cut_span feeds both tracks, runs one cut and drains the pieces it sent, and
 * piece_samples turns a piece's WAV back into floats. Each generator seeds its own Rng from its
 * argument, so its output depends only on its arguments.
 */
#include "scene.h"

#include <algorithm>

namespace meeting::scene {

uint64_t Rng::next() {
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float Rng::uniform() {
  // The shift keeps 24 bits (0 to 16777215), and dividing by 2^23 gives [0, 2), so 2^23 maps to 0.
  return static_cast<float>(next() >> 40) / 8388608.0f - 1.0f;
}

size_t Rng::below(size_t n) {
  return static_cast<size_t>(next() % n);
}

std::vector<float> speech_like(size_t n, uint64_t seed) {
  Rng rng{seed};
  std::vector<float> out(n, 0.0f);
  // Two resonators (about 500 Hz and 1500 Hz at 16 kHz, pole radius 0.95
  // and 0.9) shape a glottal pulse train plus breath noise.
  const float a1 = 1.8634f, a2 = -0.9025f;
  const float b1 = 1.5012f, b2 = -0.81f;
  float y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  size_t t = 0;
  while (t < n) {
    // below(9) gives 0 to 8, so a phrase has 4 to 12 syllables.
    const size_t syllables = 4 + rng.below(9);
    for (size_t s = 0; s < syllables && t < n; ++s) {
      const size_t length = 1600 + rng.below(2400);
      const size_t period = 100 + rng.below(60);
      // (uniform + 1) / 2 lies in [0, 1), so loud lies in [0.5, 1).
      const float loud = 0.5f + 0.5f * (rng.uniform() + 1.0f) * 0.5f;
      for (size_t i = 0; i < length && t < n; ++i, ++t) {
        const float x = (i % period == 0 ? 1.0f : 0.0f) + 0.05f * rng.uniform();
        // The filter state is declared outside every loop, so it rings on across syllables and
        // pauses.
        const float y = x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        const float z = x + b1 * z1 + b2 * z2;
        z2 = z1;
        z1 = z;
        const float u = static_cast<float>(i) / static_cast<float>(length);
        // The envelope rises from 0 to 1 at mid-syllable (u = 0.5) and falls back to 0.
        const float envelope = 4.0f * u * (1.0f - u);
        out[t] = 0.15f * loud * envelope * (y + 0.7f * z);
      }
    }
    // Skipped samples stay zero; t may pass n, which ends both loops.
    t += 5000 + rng.below(11000);  // a pause between phrases
  }
  return out;
}

std::vector<float> noise(size_t n, float peak, uint64_t seed) {
  Rng rng{seed};
  std::vector<float> out(n);
  for (float& v : out) v = peak * rng.uniform();
  return out;
}

Room room(size_t length, uint64_t seed) {
  Rng rng{seed};
  Room r;
  r.at.push_back(0);
  r.gain.push_back(1.0f);
  // Reflections decay by a factor of about e every 50 ms.
  for (size_t i = 0; i < 40; ++i) {
    // length must exceed 16 so that below has a range.
    const size_t at = 16 + rng.below(length - 16);
    float decay = 0.5f;
    // Decay is 0.5 * 0.99 per started 8 samples: at = 800 gives 100 steps, about 0.18.
    for (size_t step = 0; step < at; step += 8) decay *= 0.99f;
    r.at.push_back(at);
    r.gain.push_back(decay * rng.uniform());
  }
  return r;
}

std::vector<float> hear(std::span<const float> source, const Room& room, size_t delay, float level,
                        std::span<const float> hiss) {
  std::vector<float> out(source.size(), 0.0f);
  for (size_t t = 0; t < out.size(); ++t) {
    float sum = 0.0f;
    for (size_t k = 0; k < room.at.size(); ++k) {
      const size_t back = delay + room.at[k];
      // Taps reaching before the signal's start add nothing.
      if (t >= back) sum += room.gain[k] * source[t - back];
    }
    out[t] = level * sum + (t < hiss.size() ? hiss[t] : 0.0f);
  }
  return out;
}

void feed(Track& track, platform::FakeClock& time, std::span<const float> x16k) {
  constexpr size_t BLOCK = RATE / 100;
  std::vector<float> block;
  for (size_t at = 0; at < x16k.size(); at += BLOCK) {
    block.clear();
    for (size_t i = at; i < std::min(at + BLOCK, x16k.size()); ++i) {
      block.insert(block.end(), 3, x16k[i]);
    }
    // The clock moves on by the block's own length, so a short last block moves it less.
    time.advance(std::chrono::microseconds(1000000 * block.size() / TRACK_RATE));
    track.push(block);
  }
}

std::vector<Piece> Recording::cut_span(std::span<const float> mic, std::span<const float> ref,
                                       size_t from, size_t to) {
  // [from, to) must lie inside each non-empty signal.
  if (!mic.empty()) feed(*you, you_time, mic.subspan(from, to - from));
  if (!ref.empty()) feed(*others, others_time, ref.subspan(from, to - from));
  meeting::cut(*you, *others, aec, pieces.first);
  std::vector<Piece> sent;
  // Drains every piece the cut queued, stopping at the first failed receive.
  while (true) {
    auto got = pieces.second.try_recv();
    if (!got.ok()) break;
    sent.push_back(std::move(**got.value));
  }
  return sent;
}

std::vector<float> piece_samples(const Piece& piece) {
  std::vector<float> out;
  // Skips the 44-byte header and reads little-endian pairs; an odd trailing byte is ignored.
  for (size_t at = 44; at + 1 < piece.wav.size(); at += 2) {
    const auto v = static_cast<int16_t>(piece.wav[at] | (piece.wav[at + 1] << 8));
    out.push_back(static_cast<float>(v) / 32767.0f);
  }
  return out;
}

}  // namespace meeting::scene
