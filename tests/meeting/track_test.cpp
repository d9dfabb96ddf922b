#include "meeting/track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace meeting;
using namespace std::chrono_literals;

namespace {

std::vector<float> filled(size_t n, float value) {
  return std::vector<float>(n, value);
}

struct Fixture {
  platform::FakeClock time;
  std::shared_ptr<Track> track = Track::create("you", time.clock());
};

}  // namespace

TEST(Track, starts_empty_at_48_khz_with_a_zero_level) {
  Fixture f;
  EXPECT_EQ(f.track->label, "you");
  EXPECT_EQ(f.track->rate, 48000u);
  EXPECT_EQ(f.track->level.load(), 0.0f);
  EXPECT_EQ(f.track->taken.copy(), 0u);
  EXPECT_EQ(f.track->idle(), 0s);
}

TEST(Track, level_rises_at_once_and_falls_smoothly_per_push) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> pushes;
    std::vector<float> levels;  // after each push
  };
  const std::vector<Case> cases = {
      {"tone then silence decays by 0.85 per push",
       {filled(1000, 0.5f), filled(1000, 0.0f), filled(1000, 0.0f)},
       {0.5f, 0.425f, 0.36125f}},
      {"a louder block takes over at once", {filled(480, 0.1f), filled(480, 0.5f)}, {0.1f, 0.5f}},
      {"an equal block smooths (and stays)", {filled(480, 0.5f), filled(480, 0.5f)}, {0.5f, 0.5f}},
      {"a quieter block blends 15 to 85",
       {filled(480, 0.5f), filled(480, 0.1f)},
       {0.5f, 0.15f * 0.1f + 0.85f * 0.5f}},
      {"rms of a mixed block", {{0.6f, -0.8f}}, {0.70710677f}},
      {"an empty block changes nothing", {filled(10, 0.2f), {}}, {0.2f, 0.2f}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      f.track->push(c.pushes[i]);
      EXPECT_NEAR(f.track->level.load(), c.levels[i], 1e-6) << c.name << ", push " << i;
    }
  }
}

TEST(Track, samples_that_are_not_finite_are_stored_as_silence) {
  Fixture f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  f.track->push(std::vector<float>{0.6f, nan, -0.8f, inf, -inf, 0.0f});
  EXPECT_EQ(f.track->samples.copy(), (std::vector<float>{0.6f, 0, -0.8f, 0, 0, 0}));
  EXPECT_NEAR(f.track->level.load(), std::sqrt(1.0f / 6.0f), 1e-6);
  f.track->push(filled(10, 0.0f));
  EXPECT_TRUE(std::isfinite(f.track->level.load()));
}

TEST(Track, an_empty_push_leaves_samples_and_idle_time_alone) {
  Fixture f;
  f.time.advance(3s);
  f.track->push({});
  f.time.advance(2s);
  EXPECT_EQ(f.track->idle(), 5s);
  EXPECT_FALSE(f.track->take().has_value());

  f.track->push(filled(3, 0.1f));
  EXPECT_EQ(f.track->idle(), 0s);
  f.time.advance(1500ms);
  EXPECT_EQ(f.track->idle(), 1500ms);
}

TEST(Track, takes_give_16_khz_audio_stamped_from_the_48_khz_counts) {
  struct Take {
    size_t pushed;  // samples pushed before this take
    bool present;
    size_t length;
    uint64_t start_ms, end_ms;
    uint64_t taken_after;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
  };
  const std::vector<Case> cases = {
      {"nothing pushed gives nothing", {{0, false, 0, 0, 0, 0}}},
      {"one second then half a second",
       {{48000, true, 16000, 0, 1000, 48000}, {24000, true, 8000, 1000, 1500, 72000}}},
      {"one sample rounds to no samples but spans 1 ms; the next overlaps it",
       {{1, true, 0, 0, 1, 1}, {1, true, 0, 0, 1, 2}}},
      {"an empty take in between leaves the count alone",
       {{3, true, 1, 0, 1, 3}, {0, false, 0, 0, 0, 3}, {3, true, 1, 0, 1, 6}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      const Take& t = c.takes[i];
      if (t.pushed > 0) f.track->push(filled(t.pushed, 0.25f));
      auto raw = f.track->take();
      ASSERT_EQ(raw.has_value(), t.present) << c.name << ", take " << i;
      EXPECT_EQ(f.track->taken.copy(), t.taken_after) << c.name << ", take " << i;
      if (!raw) continue;
      EXPECT_EQ(raw->samples.size(), t.length) << c.name << ", take " << i;
      EXPECT_EQ(raw->start_ms, t.start_ms) << c.name << ", take " << i;
      EXPECT_EQ(raw->end_ms, t.end_ms) << c.name << ", take " << i;
      EXPECT_EQ(raw->label, "you");
      EXPECT_FALSE(raw->level.has_value());
    }
  }
}

TEST(Track, a_take_keeps_every_third_sample_starting_with_the_first) {
  Fixture f;
  f.track->push(std::vector<float>{1, 2, 3, 4, 5, 6, 7});
  auto raw = f.track->take();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->samples, (std::vector<float>{1, 4}));
  EXPECT_FALSE(f.track->take());
}

TEST(Track, push_at_converts_foreign_rates_block_by_block) {
  struct Case {
    uint32_t rate;
    size_t in;
    size_t stored;
  };
  const std::vector<Case> cases = {
      {0, 480, 480},       {48000, 480, 480}, {44100, 512, 557}, {44100, 4096, 4458},
      {24000, 4096, 8192}, {16000, 160, 480}, {96000, 960, 480}, {44100, 1, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.track->push_at(filled(c.in, 0.5f), c.rate);
    EXPECT_EQ(f.track->samples.copy().size(), c.stored) << c.rate << " Hz, " << c.in;
    // Blocks are converted alone: two blocks round down twice.
    f.track->push_at(filled(c.in, 0.5f), c.rate);
    EXPECT_EQ(f.track->samples.copy().size(), 2 * c.stored) << c.rate << " Hz, " << c.in;
  }
}

TEST(Track, push_at_the_track_rate_keeps_the_block_bit_for_bit) {
  Fixture f;
  std::vector<float> block = {0.1f, -0.7f, 0.33f};
  f.track->push_at(block, 0);
  f.track->push_at(block, 48000);
  std::vector<float> both = block;
  both.insert(both.end(), block.begin(), block.end());
  EXPECT_EQ(f.track->samples.copy(), both);
}

TEST(Resample, interpolates_linearly_and_clamps_at_the_end) {
  struct Case {
    const char* name;
    std::vector<float> in;
    uint32_t from, to;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"up by three", {0.0f, 3.0f}, 16000, 48000, {0, 1, 2, 3, 3, 3}},
      {"up by three, general values",
       {0.25f, -0.5f},
       16000,
       48000,
       {0.25f, 0.25f + (-0.75f) * static_cast<float>(1.0 / 3.0),
        0.25f + (-0.75f) * static_cast<float>(2.0 / 3.0), -0.5f, -0.5f, -0.5f}},
      {"down by three keeps every third", {1, 2, 3, 4, 5, 6}, 48000, 16000, {1, 4}},
      {"too short to give one sample", {1, 2}, 48000, 16000, {}},
      {"equal rates copy", {1, 2, 3}, 44100, 44100, {1, 2, 3}},
      {"empty stays empty", {}, 44100, 48000, {}},
      {"up by two", {0, 1, 2}, 24000, 48000, {0, 0.5f, 1, 1.5f, 2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample(c.in, c.from, c.to), c.out) << c.name;
  }
}

TEST(Resample, length_rounds_down_without_carrying_a_fraction) {
  EXPECT_EQ(resample(filled(512, 0), 44100, 48000).size(), 557u);
  EXPECT_EQ(resample(filled(4096, 0), 44100, 48000).size(), 4458u);
  EXPECT_EQ(resample(filled(441, 0), 44100, 48000).size(), 480u);
  EXPECT_EQ(resample(filled(5, 0), 48000, 16000).size(), 1u);
}

TEST(Mono, averages_frames_and_a_short_last_frame_over_its_own_length) {
  struct Case {
    const char* name;
    std::vector<float> in;
    uint32_t channels;
    std::vector<float> out;
  };
  const std::vector<Case> cases = {
      {"stereo with a short last frame", {1, 3, -1, -2, 0.5f}, 2, {2, -1.5f, 0.5f}},
      {"one channel is a copy", {0.1f, 0.2f}, 1, {0.1f, 0.2f}},
      {"zero channels is a copy", {0.1f, 0.2f}, 0, {0.1f, 0.2f}},
      {"three channels, short last frame of two", {3, 6, 9, 1, 2}, 3, {6, 1.5f}},
      {"opposite samples cancel", {1, -1, 0, 0}, 2, {0, 0}},
      {"empty", {}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mono(c.in, c.channels), c.out) << c.name;
}

TEST(Track, pushes_from_several_threads_are_all_taken_exactly_once) {
  Fixture f;
  constexpr int THREADS = 4, BLOCKS = 200, BLOCK = 48;
  std::vector<std::thread> feeders;
  for (int t = 0; t < THREADS; ++t) {
    feeders.emplace_back([&] {
      for (int b = 0; b < BLOCKS; ++b) f.track->push(filled(BLOCK, 0.5f));
    });
  }
  size_t drained = 0;
  for (int i = 0; i < 50; ++i) {
    if (auto raw = f.track->take()) drained += raw->samples.size();
    std::this_thread::yield();
  }
  for (auto& t : feeders) t.join();
  if (auto raw = f.track->take()) drained += raw->samples.size();
  EXPECT_EQ(f.track->taken.copy(), uint64_t{THREADS} * BLOCKS * BLOCK);
  // Each block of 48 gives 16 at 16 kHz whichever take drains it, because
  // 48 is a multiple of 3 and blocks are appended whole.
  EXPECT_EQ(drained, size_t{THREADS} * BLOCKS * BLOCK / 3);
}

// Both tracks of a recording keep their sample count on the wall clock since
// their time zero, whatever the sound server hands over and when.
TEST(Track, keeps_its_sample_count_on_the_wall_clock) {
  enum class Do { push, keep_up, settle };
  struct Step {
    int advance_ms;
    Do what;
    size_t pushed;  // samples, for a push
    size_t held;    // samples held afterwards
  };
  struct Case {
    const char* behaviour;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"sound that comes as it is made, or up to 150 ms late, is taken whole",
       {{20, Do::push, 960, 960}, {20, Do::push, 960, 1920}, {130, Do::push, 960, 2880}}},
      {"a burst of sound held back for 3 s is taken whole, and no silence goes in",
       {{20, Do::push, 960, 960},
        {3000, Do::push, 960, 1920},
        {0, Do::push, 143040, 144960},
        {20, Do::push, 960, 145920}}},
      {"a shortfall is only noted while it may still be made up",
       {{1000, Do::push, 48000, 48000},
        {20000, Do::push, 48000, 96000},
        {20, Do::push, 960, 96960}}},
      {"keep_up fills only beyond its lag, up to now, and holds the track from then on",
       {{100, Do::push, 4800, 4800},
        {140, Do::keep_up, 0, 4800},
        {20, Do::keep_up, 0, 12480},
        {0, Do::push, 48000, 12480 + 2400}}},
      {"settle fills up to the end, and nothing goes in after it",
       {{1000, Do::push, 48000, 48000},
        {500, Do::settle, 0, 72000},
        {20, Do::push, 960, 72000},
        {2000, Do::keep_up, 0, 72000}}},
      {"settle drops what waits beyond the end",
       {{1000, Do::push, 48000, 48000}, {0, Do::push, 48000, 96000}, {0, Do::settle, 0, 48000}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      f.time.advance(std::chrono::milliseconds(s.advance_ms));
      const platform::Instant now = f.time.clock().now();
      if (s.what == Do::push) f.track->push(filled(s.pushed, 0.5f));
      if (s.what == Do::keep_up) f.track->keep_up(now, WALL_LAG);
      if (s.what == Do::settle) f.track->settle(now);
      EXPECT_EQ(f.track->samples.copy().size(), s.held) << c.behaviour << ", step " << i;
    }
  }
}

namespace {

// Sound as it is made: a 20-ms block every 20 ms for `ms`.
void as_made(Fixture& f, int ms, float value) {
  for (int t = 0; t < ms; t += 20) {
    f.time.advance(20ms);
    f.track->push(filled(960, value));
  }
}

size_t zeros_in(const std::vector<float>& x) {
  return static_cast<size_t>(std::count(x.begin(), x.end(), 0.0f));
}

}  // namespace

// A stall of the sound server that lost what it would have handed over:
// sound keeps coming as it is made, and the shortfall stays. Once it has
// stood for WALL_SETTLE it is lost: silence of its size goes in where it
// began, before the block that ended the stall, and the track is on the
// wall clock again.
TEST(Track, silence_for_a_lost_stretch_stands_where_it_began_once_it_is_known_lost) {
  Fixture f;
  f.time.advance(10ms);
  f.track->push(filled(480, 0.5f));
  f.time.advance(1s);
  f.track->push(filled(480, 0.25f));
  as_made(f, 480, 0.25f);
  EXPECT_EQ(zeros_in(f.track->samples.copy()), 0u) << "filled before it was known lost";
  as_made(f, 40, 0.25f);
  const std::vector<float> held = f.track->samples.copy();
  ASSERT_EQ(held.size(), 48u * 1530);
  EXPECT_EQ(held[479], 0.5f);
  EXPECT_EQ(held[480], 0.0f);
  EXPECT_EQ(held[47999], 0.0f);
  EXPECT_EQ(held[48000], 0.25f);
  EXPECT_EQ(zeros_in(held), 47520u);
  // Silence carries no level and a take stamps it like any sound.
  auto raw = f.track->take();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->end_ms, 1530u);
}

// Held-back sound that comes in a burst makes the shortfall up by itself,
// however it is cut into blocks and however slowly it drains, as long as
// it keeps making it up.
TEST(Track, a_late_burst_keeps_all_its_sound) {
  struct Case {
    size_t block;  // samples per block of the burst
    int every_ms;  // between blocks; 0: all at once
  };
  const Case cases[] = {{960, 0}, {4800, 0}, {48000, 0}, {1, 0}, {720, 10}};
  for (const Case& c : cases) {
    Fixture f;
    as_made(f, 1000, 0.5f);
    f.time.advance(3s);  // the app's threads held up; the server kept all
    // The held-back sound, then more as it is made, until the track is
    // back on the wall clock: 1.5 times as fast as it is made, in blocks of
    // 15 ms, for the last case, which shrinks the shortfall 5 ms a block.
    while (f.track->behind(f.time.now()) > 20ms) {
      f.time.advance(std::chrono::milliseconds(c.every_ms));
      f.track->push(filled(c.block, 0.25f));
    }
    as_made(f, 1000, 0.5f);
    const std::vector<float> held = f.track->samples.copy();
    EXPECT_EQ(zeros_in(held), 0u) << c.block;
    EXPECT_FALSE(f.track->wall.copy().held) << c.block;
    EXPECT_LE(f.track->behind(f.time.now()), 20ms) << c.block;
  }
}

// A cut that finds a shortfall noted fills it where it began; one that
// finds none fills at the end.
TEST(Track, keep_up_fills_where_a_noted_shortfall_began) {
  Fixture f;
  as_made(f, 100, 0.5f);
  f.time.advance(1s);
  f.track->push(filled(960, 0.25f));
  EXPECT_EQ(f.track->keep_up(f.time.now(), WALL_LAG), 48000u - 960);
  const std::vector<float> held = f.track->samples.copy();
  ASSERT_EQ(held.size(), 48u * 1100);
  EXPECT_EQ(held[4799], 0.5f);
  EXPECT_EQ(held[4800], 0.0f);
  EXPECT_EQ(held[held.size() - 961], 0.0f);
  EXPECT_EQ(held[held.size() - 960], 0.25f);
  // Nothing noted: the silence goes at the end.
  f.time.advance(1s);
  EXPECT_EQ(f.track->keep_up(f.time.now(), WALL_LAG), 48000u);
  EXPECT_EQ(f.track->samples.copy().back(), 0.0f);
}

TEST(Track, two_tracks_of_one_time_zero_stay_in_step) {
  platform::FakeClock time;
  auto you = Track::create("you", time.clock());
  time.advance(400ms);  // the microphone took its time to open
  auto others = Track::create("others", time.clock(), you->origin);
  for (int t = 0; t < 600; t += 20) {
    time.advance(20ms);
    you->push(filled(960, 0.5f));
    others->push(filled(960, 0.5f));
  }
  // Both first sounds land 420 ms into the recording, silence before them,
  // once the shortfall has stood long enough to be known lost.
  for (const auto* track : {&you, &others}) {
    const std::vector<float> held = (*track)->samples.copy();
    ASSERT_EQ(held.size(), 48u * 1000) << (*track)->label;
    EXPECT_EQ(held[48 * 400 - 1], 0.0f);
    EXPECT_EQ(held[48 * 400], 0.5f);
  }
}
