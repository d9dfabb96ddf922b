// The fast forms of the alignment and the filter (see aec.h for how they
// keep every bit of the plain forms in aec_plain.cpp).

#include "meeting/aec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "meeting/aec_constants.h"
#include "meeting/aec_kernels.h"

namespace meeting {

namespace {

const kernels::Set& kernels_for(Simd simd) {
#if defined(__x86_64__)
  if (simd == Simd::avx2) return kernels::AVX2;
#else
  (void)simd;
#endif
  return kernels::PORTABLE;
}

// A small over-aligned buffer for the weights, so that vector loads of them
// never straddle a cache line.
struct alignas(64) Weights {
  float w[FILTER_TAPS];
};

}  // namespace

bool simd_available(Simd simd) {
  switch (simd) {
    case Simd::portable:
      return true;
    case Simd::avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Simd best_simd() {
  static const Simd best = simd_available(Simd::avx2) ? Simd::avx2 : Simd::portable;
  return best;
}

std::string_view simd_name(Simd simd) {
  return simd == Simd::avx2 ? "avx2" : "portable";
}

float hist(const Aec& aec, int64_t pos) {
  const int64_t index = pos - aec.history_start;
  if (index < 0 || index >= static_cast<int64_t>(aec.ref_history.size())) return 0.0f;
  return aec.ref_history[static_cast<size_t>(index)];
}

std::optional<uint64_t> best_lag(std::span<const double> corr) {
  double best = 0.0;
  uint64_t lag = 0;
  for (size_t l = 0; l < corr.size(); ++l) {
    if (corr[l] > best) {
      best = corr[l];
      lag = l;
    }
  }
  if (!(best >= ALIGN_ACCEPT)) return std::nullopt;
  return lag;
}

// ---------------------------------------------------------------------------
// Alignment

std::vector<double> correlations(std::span<const float> mic, std::span<const float> seg,
                                 Simd simd) {
  const kernels::Set& k = kernels_for(simd);
  const size_t w = std::min({mic.size(), seg.size(), ALIGN_WINDOW});
  const size_t groups = (ALIGN_LAGS + k.lag_group - 1) / k.lag_group;
  // Float times float is exact in double, so products of the widened samples
  // are the products of the definition.
  std::vector<double> m(w + groups * k.lag_group), s(w);
  std::copy_n(mic.begin(), w, m.begin());
  std::copy_n(seg.begin(), w, s.begin());

  // Er of lag L sums seg[j]^2 for j < w - L in order: the prefix of length
  // w - L of one serial running sum.
  std::vector<double> prefix(w + 1);
  prefix[0] = 0.0;
  for (size_t j = 0; j < w; ++j) prefix[j + 1] = prefix[j] + s[j] * s[j];

  std::vector<double> corr(ALIGN_LAGS, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> c(k.lag_group), e(k.lag_group);
  for (size_t g = 0; g < groups; ++g) {
    const size_t lag0 = g * k.lag_group;
    k.correlate(m.data(), s.data(), static_cast<long>(w), static_cast<long>(lag0), c.data(),
                e.data());
    for (int l = 0; l < k.lag_group; ++l) {
      const size_t lag = lag0 + l;
      if (lag >= ALIGN_LAGS) break;
      const double er = lag < w ? prefix[w - lag] : 0.0;
      const double em = lag < w ? e[l] : 0.0;
      if (!(em > ENERGY_FLOOR) || !(er > ENERGY_FLOOR)) continue;
      corr[lag] = c[l] / (std::sqrt(er) * std::sqrt(em));
    }
  }
  return corr;
}

std::optional<uint64_t> align(const Aec& aec, std::span<const float> chunk, int64_t first,
                              Simd simd) {
  const size_t n = chunk.size();
  const size_t m = (n + ALIGN_DECIMATION - 1) / ALIGN_DECIMATION;
  if (m < ALIGN_MIN) return std::nullopt;
  // Only the first 40,000 decimated samples can ever be read.
  const size_t used = std::min(m, ALIGN_WINDOW);
  std::vector<float> mic_d(used), seg_d(used);
  const int64_t start = first + *aec.ref_offset + ALIGN_LOOKAHEAD;
  for (size_t t = 0; t < used; ++t) {
    mic_d[t] = chunk[t * ALIGN_DECIMATION];
    seg_d[t] = hist(aec, start + static_cast<int64_t>(t * ALIGN_DECIMATION));
  }
  auto lag = best_lag(correlations(mic_d, seg_d, simd));
  if (!lag) return std::nullopt;
  return *lag * ALIGN_DECIMATION;
}

// ---------------------------------------------------------------------------
// Filter

FilterStats filter(Aec& aec, std::span<float> chunk, int64_t first, Simd simd) {
  FilterStats stats;
  const size_t n = chunk.size();
  if (n == 0) return stats;
  const kernels::Set& k = kernels_for(simd);
  constexpr size_t TAPS = FILTER_TAPS;
  constexpr size_t LANES = kernels::LANES;

  // The reference, newest first: `pad` zeros (read only by lanes past the
  // chunk's end, whose results are thrown away), the chunk's samples from
  // the last to the first, then the ring's samples from the newest to the
  // oldest. The taps of sample i are r(i) = B + pad + n - 1 - i: tap k is
  // r(i)[k], and r(i)[2048] is the sample that leaves the ring at i.
  const size_t pad = LANES;
  // Scratch space is kept per thread: the recording thread cuts every 15 s,
  // and fresh megabytes each time would cost page faults.
  thread_local std::vector<float> buffer, energy;
  buffer.resize(pad + n + TAPS);
  std::fill_n(buffer.begin(), pad, 0.0f);
  float* const base = buffer.data() + pad;
  const int64_t shift = *aec.ref_offset - static_cast<int64_t>(*aec.echo_delay) + FILTER_POSITION;
  for (size_t i = 0; i < n; ++i)
    base[n - 1 - i] = hist(aec, first + static_cast<int64_t>(i) + shift);
  for (size_t t = 0; t < TAPS; ++t) base[n + t] = aec.ref_ring[(aec.ring_pos + TAPS - t) % TAPS];
  auto taps = [&](size_t i) { return base + (n - 1 - i); };

  // The ring energy depends on the reference alone, so it is known for the
  // whole chunk before any output is.
  energy.resize(n);
  float running = aec.ring_energy;
  for (size_t i = 0; i < n; ++i) {
    const float x = taps(i)[0];
    const float old = taps(i)[TAPS];
    running = at_least_zero(running + x * x - old * old);
    energy[i] = running;
  }

  Weights weights;
  std::copy(aec.weights.begin(), aec.weights.end(), weights.w);
  float* const w = weights.w;
  uint64_t hold = aec.hold;
  float fast0 = aec.fast_power[0], fast1 = aec.fast_power[1];
  float slow0 = aec.slow_power[0], slow1 = aec.slow_power[1];

  // Everything after the dot product, as the definition has it. Returns
  // whether this sample adapts, and then its step size in `g`.
  auto after_dot = [&](size_t i, float y, float& g) -> bool {
    const float d = chunk[i];
    const float e = d - y;
    chunk[i] = e;
    fast0 += (y * y - fast0) * FAST_SMOOTHING;
    fast1 += (e * e - fast1) * FAST_SMOOTHING;
    if (energy[i] > ENERGY_THRESHOLD) {
      slow0 += (d * d - slow0) * SLOW_SMOOTHING;
      slow1 += (e * e - slow1) * SLOW_SMOOTHING;
    }
    const bool double_talk =
        slow0 > DOUBLE_TALK_RATIO * slow1 &&
        fast1 > (slow1 / slow0) * (DOUBLE_TALK_FACTOR * fast0) + DOUBLE_TALK_FLOOR;
    if (double_talk) {
      hold = HOLD - 1;
    } else if (hold > 0) {
      hold -= 1;
    } else if (energy[i] > ENERGY_THRESHOLD) {
      g = (e * STEP) / (energy[i] + REGULARISATION);
      return true;
    }
    return false;
  };

  // The weight update of the sample before, not yet applied: it is folded
  // into the next dot product, or applied alone before shared samples.
  bool pending = false;
  float g = 0.0f;
  float unused = 0.0f;  // shared samples never adapt
  std::vector<float> shared_y(LANES);
  size_t i = 0;
  while (i < n) {
    // Samples from i on that cannot adapt whatever their output: those the
    // current hold covers (a hold only restarts, never shortens, during
    // them) and those with too little reference energy.
    size_t run = 0;
    while (i + run < n && (run < hold || !(energy[i + run] > ENERGY_THRESHOLD))) ++run;

    if (run == 0) {
      const float y = pending ? k.dot_update(w, taps(i), g) : k.dot(w, taps(i));
      pending = after_dot(i, y, g);
      if (pending) ++stats.adapted;
      ++i;
      continue;
    }

    if (pending) {
      k.update(w, taps(i - 1), g);
      pending = false;
    }
    const size_t end = i + run;
    while (i < end) {
      const size_t count = std::min(LANES, end - i);
      if (count == 1) {
        (void)after_dot(i, k.dot(w, taps(i)), unused);
        ++i;
        continue;
      }
      // Lane l holds sample i + LANES - 1 - l: its taps start at
      // taps(i + LANES - 1) + l. Lanes past the chunk read the zero pad.
      const float* lane0 = base + static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(i + LANES);
      k.lanes(w, lane0, shared_y.data());
      for (size_t c = 0; c < count; ++c) (void)after_dot(i + c, shared_y[LANES - 1 - c], unused);
      stats.shared += count;
      i += count;
    }
  }
  if (pending) k.update(w, taps(n - 1), g);

  // Write the state back: the ring holds the newest 2048 samples with the
  // newest at the new ring_pos.
  aec.ring_pos = static_cast<uint32_t>((aec.ring_pos + n) % TAPS);
  for (size_t t = 0; t < TAPS; ++t) aec.ref_ring[(aec.ring_pos + TAPS - t) % TAPS] = base[t];
  aec.ring_energy = energy[n - 1];
  std::copy(w, w + TAPS, aec.weights.begin());
  aec.hold = hold;
  aec.fast_power = {fast0, fast1};
  aec.slow_power = {slow0, slow1};
  return stats;
}

}  // namespace meeting
