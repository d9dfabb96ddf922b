// The plain forms of the alignment and the filter: the arithmetic written out
// as it is defined, one step after another, with nothing rearranged. The
// fast forms in aec.cpp must give exactly these bits; the tests and the
// benchmark hold them to it.

#include <cmath>
#include <limits>

#include "meeting/aec.h"
#include "meeting/aec_constants.h"

namespace meeting {

// Each lag L sums over j while L + j < w, so it uses w - L terms: with w = 2000, lag 1600 sums 400
// products. A lag at or past w sums nothing, its energies stay 0 and it keeps its NaN.
std::vector<double> correlations_plain(std::span<const float> mic, std::span<const float> seg) {
  const size_t m = std::min(mic.size(), seg.size());
  const size_t w = std::min(m, ALIGN_WINDOW);
  std::vector<double> corr(ALIGN_LAGS, std::numeric_limits<double>::quiet_NaN());
  for (size_t lag = 0; lag < ALIGN_LAGS; ++lag) {
    double c = 0.0, em = 0.0, er = 0.0;
    // All three sums run serially in j order in one loop. The fast form must keep these terms and
    // this order to give the same bits.
    for (size_t j = 0; lag + j < w; ++j) {
      double a = mic[lag + j];
      double b = seg[j];
      c += a * b;
      em += a * a;
      er += b * b;
    }
    // Written as negated comparisons so that a NaN energy also skips the lag.
    if (!(em > ENERGY_FLOOR) || !(er > ENERGY_FLOOR)) continue;
    corr[lag] = c / (std::sqrt(er) * std::sqrt(em));
  }
  return corr;
}

std::optional<uint64_t> align_plain(const Aec& aec, std::span<const float> chunk, int64_t first) {
  const size_t n = chunk.size();
  std::vector<float> segment(n);
  for (size_t i = 0; i < n; ++i) {
    // The reference segment starts ALIGN_LOOKAHEAD samples after the microphone position mapped by
    // ref_offset.
    segment[i] = hist(aec, first + *aec.ref_offset + ALIGN_LOOKAHEAD + static_cast<int64_t>(i));
  }
  std::vector<float> mic_d, seg_d;
  // Decimation keeps indices 0, 4, 8, and so on, so n = 8001 gives 2001 samples and n = 7996 gives
  // 1999, too few.
  for (size_t i = 0; i < n; i += ALIGN_DECIMATION) {
    mic_d.push_back(chunk[i]);
    seg_d.push_back(segment[i]);
  }
  if (std::min(mic_d.size(), seg_d.size()) < ALIGN_MIN) return std::nullopt;
  auto lag = best_lag(correlations_plain(mic_d, seg_d));
  if (!lag) return std::nullopt;
  // The lag is in decimated samples: lag 10 is an echo delay of 40 samples.
  return *lag * ALIGN_DECIMATION;
}

FilterStats filter_plain(Aec& aec, std::span<float> chunk, int64_t first) {
  FilterStats stats;
  const int64_t shift = *aec.ref_offset - static_cast<int64_t>(*aec.echo_delay) + FILTER_POSITION;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const float d = chunk[i];
    const int64_t p = first + static_cast<int64_t>(i);
    const float x = hist(aec, p + shift);

    // The ring advances before the write, so the slot overwritten holds the sample 2048 steps old,
    // and its square leaves the energy as x's enters. at_least_zero keeps rounding from driving
    // the energy below zero.
    aec.ring_pos = (aec.ring_pos + 1) % FILTER_TAPS;
    const float old = aec.ref_ring[aec.ring_pos];
    aec.ring_energy = at_least_zero(aec.ring_energy + x * x - old * old);
    aec.ref_ring[aec.ring_pos] = x;

    float y = 0.0f;
    // Tap k is the reference sample k steps before the newest, summed from k = 0 upward.
    for (size_t k = 0; k < FILTER_TAPS; ++k) {
      y += aec.weights[k] * aec.ref_ring[(aec.ring_pos + FILTER_TAPS - k) % FILTER_TAPS];
    }
    const float e = d - y;

    aec.fast_power[0] += (y * y - aec.fast_power[0]) * FAST_SMOOTHING;
    aec.fast_power[1] += (e * e - aec.fast_power[1]) * FAST_SMOOTHING;
    // The slow powers move only while the reference has energy.
    if (aec.ring_energy > ENERGY_THRESHOLD) {
      aec.slow_power[0] += (d * d - aec.slow_power[0]) * SLOW_SMOOTHING;
      aec.slow_power[1] += (e * e - aec.slow_power[1]) * SLOW_SMOOTHING;
    }
    const bool double_talk = aec.slow_power[0] > DOUBLE_TALK_RATIO * aec.slow_power[1] &&
                             aec.fast_power[1] > (aec.slow_power[1] / aec.slow_power[0]) *
                                                         (DOUBLE_TALK_FACTOR * aec.fast_power[0]) +
                                                     DOUBLE_TALK_FLOOR;
    if (double_talk) {
      // Setting HOLD and then subtracting one makes this sample the hold's first, so the next HOLD
      // - 1 samples cannot adapt. The fast form stores HOLD - 1 directly.
      aec.hold = HOLD;
      aec.hold -= 1;
    } else if (aec.hold > 0) {
      aec.hold -= 1;
    } else if (aec.ring_energy > ENERGY_THRESHOLD) {
      const float g = (e * STEP) / (aec.ring_energy + REGULARISATION);
      for (size_t k = 0; k < FILTER_TAPS; ++k) {
        aec.weights[k] += aec.ref_ring[(aec.ring_pos + FILTER_TAPS - k) % FILTER_TAPS] * g;
      }
      ++stats.adapted;
    }
    // d was read first, so overwriting the sample with the error is only seen by the caller.
    chunk[i] = e;
  }
  return stats;
}

}  // namespace meeting
