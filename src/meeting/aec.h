#pragma once
// The echo canceller's two expensive steps, the alignment search and the
// normalised least-mean-squares filter, each in two forms:
//
// - the plain form, a literal transcription of the arithmetic: one sample at
//   a time, the ring indexed modulo 2048, the weight update as its own pass,
//   one lag at a time. It is the reference that pins the results.
// - the fast form, which `cut` uses. It gives the same bits, because every
//   single sum keeps its terms and its order; the speed comes from doing
//   independent work side by side instead:
//     * the reference samples of a chunk are laid out once, newest first, so
//       that the filter's taps for sample i are a plain pointer (no modulo)
//       and sample i - 1's taps are the same pointer plus one;
//     * a sample's weight update is folded into the next sample's dot
//       product (one pass over the weights instead of two), products are
//       computed a vector at a time and only the additions stay serial;
//     * samples that cannot adapt (inside a double-talk hold, or with too
//       little reference energy) share the same weights, so up to 32 of them
//       run at once, one independent serial sum per vector lane;
//     * the alignment puts one lag in each vector lane, each lane adding its
//       own double-precision products in its own order, and takes the
//       reference energy of every lag from one serial prefix sum.
// The kernels come in a portable (SSE2) and an AVX2 build; AVX2 is used when
// the processor has it. Neither contracts a*b+c into FMA.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "meeting/cut.h"

namespace meeting {

enum class Simd { portable, avx2 };

// AVX2 when this processor (and its operating system) supports it.
Simd best_simd();
bool simd_available(Simd simd);
std::string_view simd_name(Simd simd);

inline constexpr int64_t ALIGN_LOOKAHEAD = 1600;
inline constexpr size_t ALIGN_DECIMATION = 4;
inline constexpr size_t ALIGN_MIN = 2000;
inline constexpr size_t ALIGN_WINDOW = 40000;
inline constexpr size_t ALIGN_LAGS = 1601;
// The smallest correlation that counts as aligned: 0.1 as it was carried
// over from single precision, pinned here by its exact double value.
inline constexpr double ALIGN_ACCEPT = 0.09999999776482583;
inline constexpr int64_t FILTER_POSITION = 1664;

// The element of `ref_history` at reference position `pos`, or 0 outside it.
float hist(const Aec& aec, int64_t pos);

// Correlation of the decimated microphone with the decimated reference
// segment at every lag 0..1600, over at most the first 40,000 samples; a
// lag whose energy on either side is not above 1e-9 is NaN. Both inputs
// must hold the same number of samples, at least 2000.
std::vector<double> correlations(std::span<const float> mic, std::span<const float> seg,
                                 Simd simd = best_simd());
std::vector<double> correlations_plain(std::span<const float> mic, std::span<const float> seg);

// The first lag with the largest correlation, when that is at least the
// acceptance; NaN entries never win.
std::optional<uint64_t> best_lag(std::span<const double> corr);

// The alignment of a microphone chunk that starts at microphone position
// `first`: the echo delay in samples, or nothing (chunk too short, no
// correlation good enough). `aec.ref_offset` must be set.
std::optional<uint64_t> align(const Aec& aec, std::span<const float> chunk, int64_t first,
                              Simd simd = best_simd());
std::optional<uint64_t> align_plain(const Aec& aec, std::span<const float> chunk, int64_t first);

struct FilterStats {
  uint64_t adapted = 0;  // samples whose error updated the weights
  uint64_t shared = 0;   // samples computed side by side with fixed weights (fast form only)
};

// Replaces each sample of the chunk (starting at microphone position
// `first`) by the microphone minus the echo estimate, adapting `aec`.
// `aec.ref_offset` and `aec.echo_delay` must be set.
FilterStats filter(Aec& aec, std::span<float> chunk, int64_t first, Simd simd = best_simd());
FilterStats filter_plain(Aec& aec, std::span<float> chunk, int64_t first);

}  // namespace meeting
