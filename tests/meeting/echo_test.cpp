// The echo canceller on synthetic meetings: alignment, cancellation, the
// history bound, and the fast forms against the plain transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "meeting/aec.h"
#include "meeting/cut.h"
#include "scene.h"

using namespace meeting;
using scene::CHUNK;
using scene::Recording;

namespace {

constexpr size_t DELAY = 1920;  // 120 ms at 16 kHz
// Where the alignment should put that delay: the search starts 1600 samples
// after the offset-aligned reference.
constexpr uint64_t EXPECTED_ECHO_DELAY = DELAY + 1600;

// A meeting of `chunks` cuts: speech-like computer sound, heard again by the
// microphone through a 150-ms room at half level with a little hiss.
struct EchoMeeting {
  // With echo, the microphone is the reference played through a 2400-tap room, delayed by DELAY,
  // halved, plus hiss. Without echo it is unrelated speech-like sound from another seed.
  explicit EchoMeeting(size_t chunks, bool echo = true)
      : ref(scene::speech_like(chunks * CHUNK, 1)),
        mic(echo ? scene::hear(ref, scene::room(2400, 3), DELAY, 0.5f,
                               scene::noise(chunks * CHUNK, 0.0005f, 2))
                 : scene::speech_like(chunks * CHUNK, 77)) {}
  std::vector<float> ref, mic;
};

// Keeps the pieces with the given label in their original order.
std::vector<Piece> only(const std::vector<Piece>& pieces, const char* label) {
  std::vector<Piece> out;
  for (const auto& p : pieces) {
    if (p.label == label) out.push_back(p);
  }
  return out;
}

// Sums squares in double, so long chunks lose little precision.
double energy(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// True only for the same length and identical bits, so rounding differences between SIMD and plain
// paths show up.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Compares only the filter's working state. The alignment fields and history are left out because
// the filter tests set them identically on both sides.
bool same_state(const Aec& a, const Aec& b) {
  return std::memcmp(a.weights.data(), b.weights.data(), sizeof a.weights) == 0 &&
         std::memcmp(a.ref_ring.data(), b.ref_ring.data(), sizeof a.ref_ring) == 0 &&
         a.ring_pos == b.ring_pos && a.hold == b.hold &&
         std::memcmp(&a.ring_energy, &b.ring_energy, 4) == 0 &&
         std::memcmp(a.fast_power.data(), b.fast_power.data(), 8) == 0 &&
         std::memcmp(a.slow_power.data(), b.slow_power.data(), 8) == 0;
}

// The portable path is always tested, and AVX2 is added only where the CPU reports it.
std::vector<Simd> simds() {
  std::vector<Simd> out = {Simd::portable};
  if (simd_available(Simd::avx2)) out.push_back(Simd::avx2);
  return out;
}

// One FNV-1a step per byte with the 64-bit prime; the caller supplies the starting hash.
uint64_t fnv1a(uint64_t hash, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

}  // namespace

TEST(EchoCanceller, finds_a_120_ms_echo_and_removes_10_db_of_it_by_the_second_chunk) {
  EchoMeeting m(2);
  Recording rec;
  auto first = rec.cut_span(m.mic, m.ref, 0, CHUNK);
  // The first cut with both tracks sets the offset and aligns at once.
  EXPECT_EQ(rec.aec.ref_offset, 0);
  ASSERT_EQ(rec.aec.echo_delay, EXPECTED_ECHO_DELAY);

  auto second = rec.cut_span(m.mic, m.ref, CHUNK, 2 * CHUNK);
  auto you = only(second, "you");
  ASSERT_EQ(you.size(), 1u);
  ASSERT_EQ(only(second, "others").size(), 1u);

  // The piece is the output scaled by the gain of the microphone as taken.
  std::span<const float> taken(m.mic.data() + CHUNK, CHUNK);
  // The gain is recomputed as the cut computes it from the microphone as taken. The scaled input
  // energy is then compared with the output on equal terms.
  const float gain = std::clamp(0.1f / block_rms_peak(taken), 1.0f, 16.0f);
  const auto out = scene::piece_samples(you[0]);
  ASSERT_EQ(out.size(), CHUNK);
  // The echo return loss enhancement in dB: 10 dB means the output keeps at most a tenth of the
  // scaled input energy.
  const double erle = 10.0 * std::log10(energy(taken) * gain * gain / energy(out));
  EXPECT_GE(erle, 10.0);
}

TEST(EchoCanceller, without_echo_nothing_aligns_and_the_microphone_passes_unchanged) {
  EchoMeeting m(2, /*echo=*/false);
  Recording rec, alone;
  for (size_t c = 0; c < 2; ++c) {
    auto with_ref = rec.cut_span(m.mic, m.ref, c * CHUNK, (c + 1) * CHUNK);
    auto without = alone.cut_span(m.mic, {}, c * CHUNK, (c + 1) * CHUNK);
    EXPECT_FALSE(rec.aec.echo_delay) << "cut " << c;
    ASSERT_EQ(only(with_ref, "you").size(), 1u);
    ASSERT_EQ(without.size(), 1u);
    // Identical WAV bytes show that an unaligned canceller leaves the microphone exactly as a
    // recording without reference would.
    EXPECT_EQ(only(with_ref, "you")[0].wav, without[0].wav) << "cut " << c;
  }
}

TEST(EchoCanceller, keeps_only_the_reference_it_can_still_read_while_unaligned) {
  EchoMeeting m(6, /*echo=*/false);
  Recording rec;
  for (size_t c = 0; c < 6; ++c) {
    rec.cut_span(m.mic, m.ref, c * CHUNK, (c + 1) * CHUNK);
    const Aec& a = rec.aec;
    ASSERT_FALSE(a.echo_delay);
    // Nothing before mic_total + ref_offset - 4736 is read again.
    EXPECT_EQ(a.history_start, a.mic_total + *a.ref_offset - 4736) << "cut " << c;
    // The history always covers ref_total back to history_start with no gap.
    EXPECT_EQ(a.ref_total, a.history_start + static_cast<int64_t>(a.ref_history.size()));
    // While unaligned, the history stays exactly 4736 samples long after every cut.
    EXPECT_EQ(a.ref_history.size(), 4736u) << "cut " << c;
  }
}

TEST(EchoCanceller, trims_the_reference_the_filter_has_used_once_aligned) {
  EchoMeeting m(2);
  Recording rec;
  for (size_t c = 0; c < 2; ++c) {
    rec.cut_span(m.mic, m.ref, c * CHUNK, (c + 1) * CHUNK);
    const Aec& a = rec.aec;
    ASSERT_TRUE(a.echo_delay);
    EXPECT_EQ(a.history_start,
              a.mic_total + *a.ref_offset - static_cast<int64_t>(*a.echo_delay) + 1664 - 2048);
    EXPECT_EQ(a.ref_total, a.history_start + static_cast<int64_t>(a.ref_history.size()));
  }
}

TEST(EchoCanceller, a_short_final_cut_never_aligns_but_is_filtered_once_the_delay_is_known) {
  EchoMeeting m(2);
  // Too short to align: 7,996 microphone samples give 1,999 decimated ones.
  {
    Recording rec;
    // Decimation by 4 keeps ceil(n/4) samples: 7996 gives 1999 and 7997 gives 2000, one short of
    // and exactly the length alignment needs. The offset is still set.
    rec.cut_span(m.mic, m.ref, 0, 7996);
    EXPECT_EQ(rec.aec.ref_offset, 0);
    EXPECT_FALSE(rec.aec.echo_delay);
  }
  // Aligned first, then a final cut of 3 s is filtered like any chunk.
  Recording rec;
  rec.cut_span(m.mic, m.ref, 0, CHUNK);
  ASSERT_TRUE(rec.aec.echo_delay);
  Recording unfiltered;
  // The 3-second cut is shorter than a full chunk but still goes through the filter, since the
  // delay is already known.
  auto filtered = only(rec.cut_span(m.mic, m.ref, CHUNK, CHUNK + 3 * scene::RATE), "you");
  auto as_taken = unfiltered.cut_span(m.mic, {}, CHUNK, CHUNK + 3 * scene::RATE);
  ASSERT_EQ(filtered.size(), 1u);
  ASSERT_EQ(as_taken.size(), 1u);
  // Filtering must remove more than half the energy of the same cut taken without the reference.
  EXPECT_LT(energy(scene::piece_samples(filtered[0])),
            0.5 * energy(scene::piece_samples(as_taken[0])));
}

TEST(Alignment, needs_7997_microphone_samples) {
  EchoMeeting m(1);
  Aec aec;
  // The state is built by hand so align can be called directly: offset 0, the whole reference as
  // history starting at sample 0.
  aec.ref_offset = 0;
  aec.ref_history = m.ref;
  aec.ref_total = static_cast<int64_t>(m.ref.size());
  // Start inside a phrase so that the short chunks hear the echo.
  const size_t at = 3 * scene::RATE;
  for (Simd simd : simds()) {
    // The fast form for each SIMD level and the plain form must agree on both the failure and the
    // found lag.
    EXPECT_FALSE(align(aec, std::span(m.mic).subspan(at, 7996), at, simd)) << simd_name(simd);
    EXPECT_FALSE(align_plain(aec, std::span(m.mic).subspan(at, 7996), at));
    EXPECT_EQ(align(aec, std::span(m.mic).subspan(at, 7997), at, simd), EXPECTED_ECHO_DELAY)
        << simd_name(simd);
    EXPECT_EQ(align_plain(aec, std::span(m.mic).subspan(at, 7997), at), EXPECTED_ECHO_DELAY);
  }
}

TEST(Alignment, the_first_of_equal_best_lags_wins_and_only_from_0_1) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This is single-precision 0.1 widened to double, as the "0.1 in double is above it" case shows.
  // A correlation counts only at or above this value.
  const double accept = 0.09999999776482583;
  struct Case {
    const char* name;
    std::vector<double> corr;
    std::optional<uint64_t> lag;
  };
  const std::vector<Case> cases = {
      {"equal best lags: the smaller", {0.2, 0.7, 0.3, 0.7}, 1},
      {"negative correlations never win", {-0.9, -0.5}, std::nullopt},
      {"exactly the acceptance", {0.0, accept}, 1},
      {"just below the acceptance", {std::nextafter(accept, 0.0)}, std::nullopt},
      {"0.1 in double is above it", {0.05, 0.1}, 1},
      {"between the acceptance and 0.1", {0.0999999990}, 0},
      {"skipped lags are passed over", {nan, 0.5, nan, 0.6}, 3},
      {"all skipped", {nan, nan}, std::nullopt},
  };
  // NaN entries are skipped lags, and of equal maxima the earlier index is returned.
  for (const auto& c : cases) EXPECT_EQ(best_lag(c.corr), c.lag) << c.name;
}

TEST(Exactness, fast_alignment_gives_every_correlation_bit_for_bit) {
  EchoMeeting m(1);
  std::vector<float> mic_d, seg_d;
  // Keeps every fourth sample of the microphone and of the reference shifted by 1600, with zeros
  // past the reference's end.
  for (size_t i = 0; i < CHUNK; i += 4) {
    mic_d.push_back(m.mic[i]);
    seg_d.push_back(i + 1600 < m.ref.size() ? m.ref[i + 1600] : 0.0f);
  }
  // Full window, and a short one where lags run out of samples.
  for (size_t length : {mic_d.size(), size_t{2000}}) {
    std::span<const float> a(mic_d.data(), length), b(seg_d.data(), length);
    const auto plain = correlations_plain(a, b);
    for (Simd simd : simds()) {
      const auto fast = correlations(a, b, simd);
      // Lags run from 0 to 1600 inclusive. memcmp demands the fast sums match the plain ones bit
      // for bit, so their order of addition must be the same.
      ASSERT_EQ(fast.size(), 1601u);
      EXPECT_EQ(0, std::memcmp(fast.data(), plain.data(), plain.size() * sizeof(double)))
          << simd_name(simd) << ", " << length << " samples";
    }
  }
}

TEST(Exactness, fast_filter_gives_the_plain_bits_on_speech_and_on_constant_adaptation) {
  EchoMeeting speech(1);
  const auto white_ref = scene::noise(2 * CHUNK, 0.3f, 11);
  const auto white_mic = scene::noise(2 * CHUNK, 0.3f, 12);
  struct Case {
    const char* name;
    const std::vector<float>& mic;
    const std::vector<float>& ref;
    uint64_t delay;
    size_t length;  // per chunk
  };
  const Case cases[] = {
      {"speech-like echo from the start, two chunks", speech.mic, speech.ref, EXPECTED_ECHO_DELAY,
       40000},
      {"adapting on every sample, uneven chunks", white_mic, white_ref, 1600, 12345},
  };
  for (const auto& c : cases) {
    for (Simd simd : simds()) {
      Aec fast, plain;
      fast.ref_offset = plain.ref_offset = 0;
      fast.echo_delay = plain.echo_delay = c.delay;
      fast.ref_history = plain.ref_history = c.ref;
      fast.ref_total = plain.ref_total = static_cast<int64_t>(c.ref.size());
      uint64_t adapted = 0, shared = 0;
      for (size_t at = 0; at < 2 * c.length; at += c.length) {
        // The filter works in place, so each form gets its own copy of the same chunk.
        std::vector<float> a(c.mic.begin() + at, c.mic.begin() + at + c.length), b = a;
        FilterStats fs = filter(fast, a, static_cast<int64_t>(at), simd);
        FilterStats ps = filter_plain(plain, b, static_cast<int64_t>(at));
        // Output samples and state are checked after each chunk, so a divergence is pinned to
        // where it starts.
        EXPECT_TRUE(same_bits(a, b)) << c.name << ", " << simd_name(simd) << " at " << at;
        EXPECT_TRUE(same_state(fast, plain)) << c.name << ", " << simd_name(simd) << " at " << at;
        EXPECT_EQ(fs.adapted, ps.adapted);
        adapted += fs.adapted;
        shared += fs.shared;
      }
      // Both ways of computing were exercised.
      EXPECT_GT(adapted, 0u) << c.name;
      // The shared-computation count is only required to be nonzero for the speech case.
      if (c.delay != 1600) {
        EXPECT_GT(shared, 0u) << c.name;
      }
    }
  }
}

TEST(Exactness, pieces_of_a_fixed_meeting_keep_their_exact_bytes) {
  // Pins the arithmetic: any change to the order of a sum, a constant or the
  // encoding changes this hash. Three cuts: aligning, adapting, and a short
  // final one.
  EchoMeeting m(2);
  Recording rec;
  // The FNV-1a 64-bit offset basis.
  uint64_t hash = 0xCBF29CE484222325ull;
  size_t count = 0;
  // Three spans: one full chunk, a chunk shortened by 20,000 samples, and the 20,000-sample
  // remainder.
  const size_t cuts[] = {0, CHUNK, 2 * CHUNK - 20000, 2 * CHUNK};
  for (size_t c = 0; c + 1 < std::size(cuts); ++c) {
    for (const Piece& p : rec.cut_span(m.mic, m.ref, cuts[c], cuts[c + 1])) {
      hash = fnv1a(hash, p.wav);
      hash =
          fnv1a(hash, std::span(reinterpret_cast<const uint8_t*>(p.label.data()), p.label.size()));
      ++count;
    }
  }
  // Each of the three cuts yields one "you" and one "others" piece.
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(rec.aec.echo_delay, EXPECTED_ECHO_DELAY);
  EXPECT_EQ(hash, 0x7C13EF348A277DE6ull) << std::hex << hash;
}
