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
      // Pushed as they are made.
      f.time.advance(std::chrono::nanoseconds(t.pushed * 1000000000 / 48000));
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

// A stream at a foreign rate comes out as long as it lasts, however it is
// cut into blocks: the resampler carries its place from one block to the
// next, and no block's length is rounded on its own.
TEST(Track, push_at_converts_a_foreign_rate_carrying_its_place_from_block_to_block) {
  struct Case {
    uint32_t rate;
    size_t in;
    size_t first;  // from the first block
    size_t total;  // from 100 blocks: 100 * in * 48000 / rate, rounded up
  };
  const std::vector<Case> cases = {
      {0, 480, 480, 48000},        {48000, 480, 480, 48000},    {44100, 512, 558, 55728},
      {44100, 4096, 4459, 445824}, {24000, 4096, 8192, 819200}, {16000, 160, 480, 48000},
      {96000, 960, 480, 48000},    {44100, 1, 2, 109},          {44100, 441, 480, 48000},
  };
  for (const auto& c : cases) {
    Fixture f;
    const uint32_t rate = c.rate == 0 ? 48000 : c.rate;
    const auto block_time = std::chrono::nanoseconds(c.in * 1000000000 / rate);
    for (int i = 0; i < 100; ++i) {
      f.time.advance(block_time);
      f.track->push_at(filled(c.in, 0.5f), c.rate);
      if (i == 0) {
        EXPECT_EQ(f.track->samples.copy().size(), c.first) << c.rate << " Hz, " << c.in;
      }
    }
    EXPECT_EQ(f.track->samples.copy().size(), c.total) << c.rate << " Hz, " << c.in;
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
  f.time.advance(1s);  // room for all of them on the wall clock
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
       {{1000, Do::push, 48000, 48000}, {0, Do::push, 960, 48960}, {0, Do::settle, 0, 48000}}},
      {"from the first block, no more than now and the slack is taken, the newest part",
       {{1000, Do::push, 96000, 50400}, {0, Do::push, 960, 50400}, {20, Do::push, 960, 51360}}},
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
    EXPECT_EQ(f.track->wall.copy().silence, 0u) << c.block;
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
  you->starts_at(time.now());
  auto others = Track::create("others", time.clock(), you->origin);
  others->starts_at(time.now());
  for (int t = 0; t < 600; t += 20) {
    time.advance(20ms);
    you->push(filled(960, 0.5f));
    others->push(filled(960, 0.5f));
  }
  // Both first sounds land 400 ms into the recording, where their sources
  // began, silence before them.
  for (const auto* track : {&you, &others}) {
    const std::vector<float> held = (*track)->samples.copy();
    ASSERT_EQ(held.size(), 48u * 1000) << (*track)->label;
    EXPECT_EQ(held[48 * 400 - 1], 0.0f);
    EXPECT_EQ(held[48 * 400], 0.5f);
  }
}

namespace {

// A capture device on its own clock, for the tests of drift, loss and late
// sound. Its sample k is captured at k / rate seconds of the wall clock
// (rate: the track's rate times 1 + drift), and carries k + 1 as its value,
// so that every sample the track holds says which one it is (0 is silence
// put in). Blocks are delivered `latency` after their last sample was made.
struct Device {
  double rate;
  size_t block;
  uint64_t next = 0;  // the next sample to capture
};

struct Scenario {
  const char* name;
  double drift;         // of the device's clock, e.g. 0.01 for 1 % fast
  double block_ms;      // per delivery
  uint32_t track_rate;  // 48 kHz; a lower one lets hours run fast
  double seconds;       // when the recording stops
  double latency_ms = 20;
  // Sound lost at the server: the deliveries of what was made in
  // [loss_at, loss_at + loss_ms) never come.
  double loss_at = -1, loss_ms = 0;
  // The device's latency becomes `latency_after_ms` at `change_at`.
  double change_at = -1, latency_after_ms = 0;
};

struct Outcome {
  double worst_ms = 0;      // the furthest any sample strayed from its first place
  double silence_ms = 0;    // silence put in
  uint64_t jumps = 0;       // places where sound is missing without silence
  double last_made_ms = 0;  // when the track's last sample was made
  double moved_ms = 0;      // how far the sound after a loss moved from its place before
  size_t most_held = 0;     // the most samples a cut found waiting
};

// Drains what waits in the track, as a take does, without converting it.
std::vector<float> drain(Track& track) {
  std::vector<float> out;
  track.samples.with([&](std::vector<float>& buffer) {
    out.swap(buffer);
    track.drained.store(track.drained.load() + out.size());
  });
  return out;
}

Outcome run(const Scenario& s) {
  platform::FakeClock time;
  const platform::Instant zero = time.now();
  auto track = Track::create("you", time.clock(), zero, s.track_rate);
  Device device{s.track_rate * (1.0 + s.drift),
                static_cast<size_t>(s.track_rate * (1.0 + s.drift) * s.block_ms / 1000.0)};
  auto at = [&](double seconds) {
    return zero +
           std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
  };
  Outcome o;
  std::optional<double> first_place;  // place minus making time of the first samples
  std::optional<double> place_before_loss;
  uint64_t position = 0;
  float last_value = 0;
  auto check = [&](const std::vector<float>& samples) {
    o.most_held = std::max(o.most_held, samples.size());
    for (float v : samples) {
      const double place = static_cast<double>(position++) / s.track_rate;
      if (v == 0.0f) {
        o.silence_ms += 1000.0 / s.track_rate;
        last_value = 0.0f;
        continue;
      }
      // Consecutive sound at most two samples and a half apart: nothing
      // dropped (the last sample of a block is held up to the block's end).
      if (last_value != 0.0f && v - last_value > 2.5f) ++o.jumps;
      last_value = v;
      const double made = (v - 1.0) / device.rate;
      const double offset = place - made;
      if (!first_place) first_place = offset;
      if (s.loss_at >= 0 && made < s.loss_at) place_before_loss = offset;
      if (s.loss_at >= 0 && made > s.loss_at + s.loss_ms / 1000.0 + 1.0) {
        o.moved_ms = std::max(o.moved_ms, std::abs(offset - *place_before_loss) * 1000.0);
      }
      o.worst_ms = std::max(o.worst_ms, std::abs(offset - *first_place) * 1000.0);
      o.last_made_ms = made * 1000.0;
    }
  };
  double next_cut = 15;
  std::vector<float> block(device.block);
  for (;;) {
    const double made = static_cast<double>(device.next + device.block) / device.rate;
    const double latency =
        (s.change_at >= 0 && made >= s.change_at ? s.latency_after_ms : s.latency_ms) / 1000.0;
    const double due = made + latency;
    // After the stop, as the recording loop does, up to a second more
    // until the track holds its sound up to the stop.
    if (static_cast<double>(device.next) / device.rate > s.seconds &&
        (track->behind(at(s.seconds)) == platform::Duration::zero() || made > s.seconds + 1)) {
      break;
    }
    while (next_cut <= due && next_cut < s.seconds) {
      time.advance(at(next_cut) - time.now());
      check(drain(*track));
      next_cut += 15;
    }
    const bool lost = s.loss_at >= 0 && made > s.loss_at && made <= s.loss_at + s.loss_ms / 1000.0;
    if (!lost) {
      for (size_t i = 0; i < device.block; ++i) {
        block[i] = static_cast<float>(device.next + i + 1);
      }
      if (at(due) > time.now()) time.advance(at(due) - time.now());
      track->push_at(block, s.track_rate);
    }
    device.next += device.block;
  }
  // The stop, once the sound made before it has come.
  track->settle(at(s.seconds));
  check(drain(*track));
  o.last_made_ms = s.seconds * 1000.0 - o.last_made_ms;
  return o;
}

// A device's clock is never quite ours. The track follows it: every sample
// stays within a few tens of ms of the place it had at the start, with
// nothing dropped, no silence put in, and the sound made just before the
// stop kept. Four hours run at a lower track rate in big blocks.
void expect_followed(const Scenario& s) {
  const Outcome o = run(s);
  // Two devices drifting opposite ways stay within 150 ms of each other.
  EXPECT_LE(o.worst_ms, 75.0) << s.name;
  EXPECT_EQ(o.jumps, 0u) << s.name;
  EXPECT_EQ(o.silence_ms, 0.0) << s.name;
  EXPECT_LE(o.last_made_ms, 75.0) << s.name;
}

}  // namespace

TEST(Track, keeps_every_sample_in_its_place_for_four_hours_on_a_drifting_device_clock) {
  const Scenario scenarios[] = {
      {"+0.01 %", 0.0001, 100, 480, 4 * 3600}, {"-0.01 %", -0.0001, 100, 480, 4 * 3600},
      {"+0.1 %", 0.001, 100, 480, 4 * 3600},   {"-0.1 %", -0.001, 100, 480, 4 * 3600},
      {"+1 %", 0.01, 100, 480, 4 * 3600},      {"-1 %", -0.01, 100, 480, 4 * 3600},
  };
  for (const Scenario& s : scenarios) expect_followed(s);
}

// The same in the sound server's 10-ms blocks at 48 kHz, for minutes.
TEST(Track, keeps_every_sample_in_its_place_in_10_ms_blocks_on_a_drifting_device_clock) {
  const Scenario scenarios[] = {
      {"+0.01 %", 0.0001, 10, 48000, 120},
      {"-0.1 %", -0.001, 10, 48000, 120},
      {"+1 %", 0.01, 10, 48000, 120},
      {"-1 %", -0.01, 10, 48000, 120},
  };
  for (const Scenario& s : scenarios) expect_followed(s);
}

// Sound the server lost leaves silence of its length, where it was lost,
// and the sound after it in its place: the lag the device runs at is no
// loss. A device whose latency falls later loses nothing.
TEST(Track, silence_put_in_is_what_was_lost_and_a_later_fall_in_latency_loses_nothing) {
  struct Case {
    Scenario s;
    double silence_ms;
  };
  const Case cases[] = {
      {{"200 ms lost at 20 ms of latency", 0, 10, 48000, 60, 20, 30, 200}, 200},
      {{"500 ms lost at 20 ms of latency", 0, 10, 48000, 60, 20, 30, 500}, 500},
      {{"200 ms lost at 120 ms of latency", 0, 10, 48000, 60, 120, 30, 200}, 200},
      {{"500 ms lost at 120 ms of latency", 0, 10, 48000, 60, 120, 30, 500}, 500},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.s);
    EXPECT_NEAR(o.silence_ms, c.silence_ms, 20.0) << c.s.name;
    EXPECT_LE(o.moved_ms, 20.0) << c.s.name;
    EXPECT_EQ(o.jumps, 0u) << c.s.name;  // silence stands where the sound went missing
  }
  // A device that runs at 300 ms, loses 200 ms at 3 s, and settles to
  // 120 ms at 5.4 s: silence for the loss only, no sound dropped when the
  // latency falls, and the sound before the stop kept.
  Scenario settling{"latency falling from 300 to 120 ms", 0, 10, 48000, 30, 300, 3, 200};
  settling.change_at = 5.4;
  settling.latency_after_ms = 120;
  const Outcome o = run(settling);
  EXPECT_EQ(o.jumps, 0u);
  EXPECT_NEAR(o.silence_ms, 200.0, 20.0);
  EXPECT_LE(o.last_made_ms, 20.0);
}

// A source far faster than real time cannot grow the track: what runs
// ahead of the wall clock goes.
TEST(Track, a_source_ten_times_faster_than_real_time_keeps_memory_bounded) {
  const Outcome o = run({"ten times real time", 9.0, 10, 48000, 20});
  EXPECT_LE(o.most_held, 48000u * 15 + 48 * 50);
  EXPECT_LE(o.last_made_ms, 75.0);
}
