#include "meeting/cut.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "meeting/aec.h"
#include "meeting/wav.h"

namespace meeting {

namespace {

constexpr size_t PEAK_BLOCK = 1600;
constexpr float GATE = 0.003f;
constexpr float TARGET = 0.1f;
constexpr float GAIN_MIN = 1.0f;
constexpr float GAIN_MAX = 16.0f;
constexpr float LEVEL_FLOOR = 1e-6f;
// The lowest reference position a later alignment or filter can read, as an
// offset from mic_total + ref_offset: the largest echo delay (1600 lags of 4
// samples) minus the filter position.
constexpr int64_t UNALIGNED_KEEP = 4 * 1600 - 1664;

float clamp(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

void drop_history_before(Aec& aec, int64_t keep, size_t count) {
  aec.ref_history.erase(aec.ref_history.begin(),
                        aec.ref_history.begin() + static_cast<ptrdiff_t>(count));
  aec.history_start = keep;
}

// After a filtered chunk: forget the reference the filter has fed through
// its ring, when the history reaches that far.
void trim_after_filter(Aec& aec) {
  const int64_t keep = aec.mic_total + *aec.ref_offset - static_cast<int64_t>(*aec.echo_delay) +
                       FILTER_POSITION - static_cast<int64_t>(FILTER_TAPS);
  const int64_t drop = keep - aec.history_start;
  if (drop > 0 && static_cast<int64_t>(aec.ref_history.size()) >= drop) {
    drop_history_before(aec, keep, static_cast<size_t>(drop));
  }
}

// While no alignment has succeeded the filter trimming never runs, and an
// echo that never aligns (headphones) would keep all of the recording's
// computer sound. Nothing before mic_total + ref_offset - 4736 can be read
// again, so drop what lies before it (and no more than there is).
void bound_unaligned_history(Aec& aec) {
  const int64_t keep = aec.mic_total + *aec.ref_offset - UNALIGNED_KEEP;
  const int64_t before = keep - aec.history_start;
  if (before <= 0) return;
  const size_t count = std::min(static_cast<size_t>(before), aec.ref_history.size());
  drop_history_before(aec, aec.history_start + static_cast<int64_t>(count), count);
}

void remove_echo(Aec& aec, std::vector<float>& mic, int64_t first) {
  if (!aec.ref_offset) return;  // only the microphone has delivered so far
  if (!aec.echo_delay) {
    aec.echo_delay = align(aec, mic, first);
    if (!aec.echo_delay) {
      bound_unaligned_history(aec);
      return;
    }
  }
  filter(aec, mic, first);
  trim_after_filter(aec);
}

}  // namespace

float block_rms_peak(std::span<const float> samples) {
  float peak = 0.0f;
  for (size_t at = 0; at < samples.size(); at += PEAK_BLOCK) {
    const size_t length = std::min(PEAK_BLOCK, samples.size() - at);
    float sum = 0.0f;
    for (size_t i = at; i < at + length; ++i) sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / static_cast<float>(length));
    if (rms > peak) peak = rms;  // false for a value that is not a number
  }
  return peak;
}

std::optional<Piece> make_piece(Raw chunk) {
  const float f = block_rms_peak(chunk.samples);
  const float level = std::max(chunk.level.value_or(f), LEVEL_FLOOR);
  if (f < GATE) return std::nullopt;
  const float gain = clamp(TARGET / level, GAIN_MIN, GAIN_MAX);
  for (float& s : chunk.samples) s = clamp(s * gain, -1.0f, 1.0f);
  return Piece{encode_wav(chunk.samples), std::move(chunk.label), chunk.start_ms, chunk.end_ms, 0};
}

void cut(Track& you, Track& others, Aec& aec, const PieceSender& pieces,
         std::optional<uint64_t> upto) {
  std::optional<Raw> mic = you.take(upto);
  std::optional<Raw> ref = others.take(upto);

  // Without a microphone chunk the canceller is left alone, and the
  // reference chunk only becomes its own piece.
  if (mic) {
    const float peak = block_rms_peak(mic->samples);
    if (ref) {
      aec.ref_history.insert(aec.ref_history.end(), ref->samples.begin(), ref->samples.end());
      aec.ref_total += static_cast<int64_t>(ref->samples.size());
    }
    const int64_t first = aec.mic_total;
    aec.mic_total += static_cast<int64_t>(mic->samples.size());
    // The first two chunks with sound are taken to end at the same moment.
    if (!aec.ref_offset && ref && !ref->samples.empty()) {
      aec.ref_offset = aec.ref_total - aec.mic_total;
    }
    remove_echo(aec, mic->samples, first);
    // A chunk whose echo was removed keeps the gain it would have had.
    mic->level = peak;
  }

  for (std::optional<Raw>* chunk : {&mic, &ref}) {
    if (!*chunk) continue;
    if (auto piece = make_piece(std::move(**chunk))) pieces.send(std::move(piece));
  }
}

}  // namespace meeting
