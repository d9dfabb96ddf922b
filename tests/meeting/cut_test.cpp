// The cut's bookkeeping, gate, gain and pieces, on small hand-made chunks.
#include "meeting/cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "meeting/aec.h"
#include "scene.h"

using namespace meeting;
using scene::Recording;

namespace {

// Returns n copies of value; the tests build flat chunks with it so that every block RMS equals
// that value.
std::vector<float> filled(size_t n, float value) {
  return std::vector<float>(n, value);
}

// The canceller's state, compared bit for bit.
void expect_same_state(const Aec& a, const Aec& b, const char* where) {
  EXPECT_EQ(a.ref_offset, b.ref_offset) << where;
  EXPECT_EQ(a.echo_delay, b.echo_delay) << where;
  // Raw bytes are compared rather than values, so two NaNs with the same bits match and 0.0 and
  // -0.0 do not.
  EXPECT_EQ(0, std::memcmp(a.weights.data(), b.weights.data(), sizeof a.weights)) << where;
  EXPECT_EQ(0, std::memcmp(a.ref_ring.data(), b.ref_ring.data(), sizeof a.ref_ring)) << where;
  EXPECT_EQ(a.ref_history, b.ref_history) << where;
  EXPECT_EQ(a.ring_pos, b.ring_pos) << where;
  EXPECT_EQ(a.history_start, b.history_start) << where;
  EXPECT_EQ(a.ref_total, b.ref_total) << where;
  EXPECT_EQ(a.mic_total, b.mic_total) << where;
  EXPECT_EQ(a.hold, b.hold) << where;
  // ring_energy is compared as its first 4 bytes, and fast_power and slow_power as their first 8
  // bytes each, all bit for bit.
  EXPECT_EQ(0, std::memcmp(&a.ring_energy, &b.ring_energy, 4)) << where;
  EXPECT_EQ(0, std::memcmp(a.fast_power.data(), b.fast_power.data(), 8)) << where;
  EXPECT_EQ(0, std::memcmp(a.slow_power.data(), b.slow_power.data(), 8)) << where;
}

// Label and times are fixed, so the Pieces test can check that make_piece carries them over
// unchanged whatever the samples and level.
Raw chunk(std::vector<float> samples, std::optional<float> level = std::nullopt) {
  Raw raw;
  raw.samples = std::move(samples);
  raw.level = level;
  raw.label = "others";
  raw.start_ms = 15000;
  raw.end_ms = 30000;
  return raw;
}

}  // namespace

// The empty input gives 0; in with_nan the NaN sits in the quieter second block and the result is
// still the first block's 0.2, so NaN never becomes the maximum.
TEST(BlockRmsPeak, is_the_loudest_1600_sample_block_ignoring_nan) {
  std::vector<float> quiet_then_loud = filled(1600, 0.1f);
  quiet_then_loud.resize(3200, 0.3f);
  std::vector<float> short_last = filled(1600, 0.1f);
  // Blocks are 1600 samples from the start, so sample 1600 forms a block alone with RMS 0.5, above
  // the first block's 0.1.
  short_last.push_back(0.5f);  // a last block of one sample counts on its own
  std::vector<float> with_nan = filled(1600, 0.2f);
  with_nan.resize(3200, 0.1f);
  with_nan[2000] = std::numeric_limits<float>::quiet_NaN();

  EXPECT_EQ(block_rms_peak({}), 0.0f);
  EXPECT_NEAR(block_rms_peak(quiet_then_loud), 0.3f, 1e-5f);
  EXPECT_EQ(block_rms_peak(short_last), 0.5f);
  EXPECT_NEAR(block_rms_peak(with_nan), 0.2f, 1e-5f);
}

TEST(Pieces, gate_and_gain_follow_the_loudest_block) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<float> level;
    bool kept;
    int16_t first;  // first sample in the WAV
  };
  std::vector<float> spike = filled(1600, 0.01f);
  spike[0] = 0.5f;  // gain from the block RMS (about 0.0162): 6.2, so 0.5 clips
  // The gain is 0.1 over the level, held between 1 and 16. For 0.05 the gain is 2, giving 0.1 x
  // 32767 = 3276.7, and the WAV holds 3276, so encoding does not round to nearest. For 0.004 the
  // gain 25 is cut to 16: 0.064 x 32767 = 2097.1 gives 2097. With a given level of 0.05 the gain
  // is 2 on 0.01 samples: 655.3 gives 655. The gate lies between 0.002 (dropped) and 0.004 (kept).
  const std::vector<Case> cases = {
      {"0.05 is scaled by 2", filled(3200, 0.05f), std::nullopt, true, 3276},
      {"0.2 is not scaled", filled(3200, 0.2f), std::nullopt, true, 6553},
      {"0.002 is below the gate", filled(3200, 0.002f), std::nullopt, false, 0},
      {"gain stops at 16", filled(3200, 0.004f), std::nullopt, true, 2097},
      {"a sample scaled past 1 is held at 1", spike, std::nullopt, true, 32767},
      {"a given level sets the gain (echo removed after)", filled(3200, 0.01f), 0.05f, true, 655},
      {"the gate looks at the samples, not the level", filled(3200, 0.002f), 0.5f, false, 0},
      {"a level of 0 is floored, so the gain is 16", filled(3200, 0.004f), 0.0f, true, 2097},
  };
  for (const auto& c : cases) {
    auto piece = make_piece(chunk(c.samples, c.level));
    ASSERT_EQ(piece.has_value(), c.kept) << c.name;
    if (!piece) continue;
    auto samples = scene::piece_samples(*piece);
    ASSERT_EQ(samples.size(), c.samples.size()) << c.name;
    // The decoded sample is scaled back to int16 units so it can be matched against the value the
    // WAV stores.
    EXPECT_EQ(static_cast<int16_t>(std::lround(samples[0] * 32767.0f)), c.first) << c.name;
    EXPECT_EQ(piece->label, "others");
    EXPECT_EQ(piece->start_ms, 15000u);
    EXPECT_EQ(piece->end_ms, 30000u);
    EXPECT_EQ(piece->tries, 0u);
  }
}

// With no samples on either track, no piece comes out and every canceller field keeps its default.
TEST(Cut, two_empty_tracks_send_nothing_and_leave_the_canceller_alone) {
  Recording rec;
  EXPECT_TRUE(rec.cut_span({}, {}, 0, 0).empty());
  expect_same_state(rec.aec, Aec{}, "after an empty cut");
}

TEST(Cut, a_microphone_alone_passes_each_chunk_scaled_and_gated) {
  Recording rec;
  std::vector<float> mic = filled(3 * scene::RATE, 0.05f);
  std::fill(mic.begin() + scene::RATE, mic.begin() + 2 * scene::RATE, 0.001f);  // silent second

  // Each cut is exactly one second, so start and end follow the microphone's running sample count:
  // 0 to 1000 ms here.
  auto first = rec.cut_span(mic, {}, 0, scene::RATE);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].label, "you");
  EXPECT_EQ(first[0].start_ms, 0u);
  EXPECT_EQ(first[0].end_ms, 1000u);
  EXPECT_EQ(scene::piece_samples(first[0]), filled(scene::RATE, 3276.0f / 32767.0f));

  EXPECT_TRUE(rec.cut_span(mic, {}, scene::RATE, 2 * scene::RATE).empty());  // gated
  auto third = rec.cut_span(mic, {}, 2 * scene::RATE, 3 * scene::RATE);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].start_ms, 2000u);  // the gated chunk leaves a gap
  // No reference ever arrived, so no offset is set, yet mic_total counts all 48,000 samples, the
  // gated second included.
  EXPECT_FALSE(rec.aec.ref_offset);
  EXPECT_EQ(rec.aec.mic_total, int64_t{3 * scene::RATE});
  EXPECT_TRUE(rec.aec.ref_history.empty());
}

// A reference chunk alone still yields its own "others" piece, but the canceller state must stay
// equal to a fresh Aec.
TEST(Cut, a_reference_chunk_without_a_microphone_chunk_leaves_the_canceller_untouched) {
  Recording rec;
  auto pieces = rec.cut_span({}, filled(scene::RATE, 0.05f), 0, scene::RATE);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].label, "others");
  expect_same_state(rec.aec, Aec{}, "after a reference-only cut");
}

TEST(Cut, sends_you_before_others_and_sets_the_offset_at_the_first_shared_cut) {
  Recording rec;
  // One second of microphone first, then both for two seconds.
  rec.cut_span(filled(scene::RATE, 0.05f), {}, 0, scene::RATE);
  std::vector<float> mic = scene::noise(2 * scene::RATE, 0.1f, 5);
  std::vector<float> ref = scene::noise(2 * scene::RATE, 0.1f, 6);
  // The microphone's times continue from the 16,000 samples already cut, while the reference
  // starts at 0. That is why "you" runs 1000 to 3000 ms and "others" runs 0 to 2000 ms.
  auto pieces = rec.cut_span(mic, ref, 0, 2 * scene::RATE);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].label, "you");
  EXPECT_EQ(pieces[0].start_ms, 1000u);
  EXPECT_EQ(pieces[0].end_ms, 3000u);
  EXPECT_EQ(pieces[1].label, "others");
  EXPECT_EQ(pieces[1].start_ms, 0u);
  EXPECT_EQ(pieces[1].end_ms, 2000u);
  // Both chunks are taken to end together: reference 32,000 - microphone 48,000.
  EXPECT_EQ(rec.aec.ref_offset, -16000);
  EXPECT_EQ(rec.aec.ref_total, 32000);
  EXPECT_EQ(rec.aec.mic_total, 48000);
}

TEST(Cut, a_silent_track_gives_no_piece_while_the_other_does) {
  struct Case {
    const char* name;
    float mic, ref;
    std::vector<std::string> labels;
  };
  // The gate works on each track on its own: a 0.001 or 0.002 track is dropped, while the other
  // track at 0.05 is kept.
  const std::vector<Case> cases = {
      {"silent microphone", 0.001f, 0.05f, {"others"}},
      {"silent computer sound", 0.05f, 0.001f, {"you"}},
      {"both silent", 0.001f, 0.002f, {}},
  };
  for (const auto& c : cases) {
    Recording rec;
    auto pieces =
        rec.cut_span(filled(scene::RATE, c.mic), filled(scene::RATE, c.ref), 0, scene::RATE);
    std::vector<std::string> labels;
    for (const auto& p : pieces) labels.push_back(p.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
}

TEST(Cut, an_empty_reference_chunk_does_not_set_the_offset) {
  Recording rec;
  rec.others->push(filled(2, 0.5f));  // two track samples: a chunk with no 16 kHz samples
  rec.cut_span(filled(scene::RATE, 0.05f), {}, 0, scene::RATE);
  // The zero-length reference chunk neither sets the offset nor adds to ref_total.
  EXPECT_FALSE(rec.aec.ref_offset);
  EXPECT_EQ(rec.aec.ref_total, 0);
}

TEST(Cut, a_piece_that_cannot_be_sent_is_dropped) {
  Recording rec;
  { auto gone = std::move(rec.pieces.second); }
  rec.you_time.advance(std::chrono::seconds(1));
  rec.you->push(filled(48000, 0.1f));
  cut(*rec.you, *rec.others, rec.aec, rec.pieces.first);  // must not fail
  // The cut still goes through: 48,000 track samples become 16,000 microphone samples, one for
  // every three.
  EXPECT_EQ(rec.aec.mic_total, 16000);
}
