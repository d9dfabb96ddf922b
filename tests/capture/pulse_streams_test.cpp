// Record streams on a real PulseAudio server (scripts/pulse-server) through
// the things that go wrong during a meeting: a server that stalls, a capture
// destroyed while it delivers, microphones of other sample formats, and the
// user switching the output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/audio_input.h"
#include "platform/mic_users.h"
#include "platform/pulse/pulse.h"
#include "platform/system_audio.h"
#include "sound_server.h"

using namespace platform;
using namespace sound_test;

namespace {

size_t held(meeting::Track& track) {
  return track.samples.copy().size();
}

// Whether `track` takes in at least `seconds` more of sound from now on.
bool keeps_receiving(meeting::Track& track, double seconds) {
  size_t from = held(track);
  auto more = static_cast<size_t>(seconds * meeting::TRACK_RATE);
  return eventually([&] { return held(track) >= from + more; });
}

// A recording's two tracks, fed by the microphone and the computer's sound.
struct Recording {
  std::shared_ptr<meeting::Track> you = meeting::Track::create("you", system_clock());
  std::shared_ptr<meeting::Track> others = meeting::Track::create("others", system_clock());
  Result<meeting::Mic> mic = meeting::open_mic(you, false);
  std::optional<SystemAudioCapture> capture = meeting::system_capture(others);
};

// Whether both of the recording's captures opened and deliver sound.
::testing::AssertionResult delivering(Recording& recording) {
  if (!recording.mic) {
    return ::testing::AssertionFailure() << "no microphone: " << recording.mic.error().message;
  }
  if (!recording.capture) return ::testing::AssertionFailure() << "no computer sound";
  if (!keeps_receiving(*recording.you, 0.1)) {
    return ::testing::AssertionFailure() << "no sound of you";
  }
  if (!keeps_receiving(*recording.others, 0.1)) {
    return ::testing::AssertionFailure() << "no sound of others";
  }
  return ::testing::AssertionSuccess();
}

// Loads a module into the test server for the life of the test.
struct Module {
  explicit Module(const std::string& args) {
    auto out = output_of("pactl load-module " + args);
    index = out.substr(0, out.find('\n'));
  }
  ~Module() {
    if (!index.empty()) run({"pactl", "unload-module", index});
  }
  std::string index;
};

// The RMS of the last half second of `track` once a tone has begun in it.
double tone_level(meeting::Track& track) {
  const size_t n = meeting::TRACK_RATE / 2;
  size_t begun = 0;
  if (!eventually([&] {
        auto samples = track.samples.copy();
        for (; begun < samples.size(); ++begun) {
          if (std::abs(samples[begun]) > 0.1f) return true;
        }
        return false;
      })) {
    return 0;
  }
  double level = 0;
  eventually([&] {
    auto samples = track.samples.copy();
    if (samples.size() < begun + n) return false;
    level = rms(std::vector<float>(samples.end() - static_cast<ptrdiff_t>(n), samples.end()));
    return true;
  });
  return level;
}

struct Stall {
  const char* name;
  std::function<void()> request;  // one request that the stall makes time out
};

void PrintTo(const Stall& stall, std::ostream* out) {
  *out << stall.name;
}

class RecordingThroughAStall : public SoundServerTest,
                               public ::testing::WithParamInterface<Stall> {};

}  // namespace

// One request times out while the server is frozen (5 s). The connection
// that carries the recording must survive it, so that both tracks go on
// once the server wakes up.
TEST_P(RecordingThroughAStall, keeps_both_tracks_delivering) {
  Recording recording;
  ASSERT_TRUE(delivering(recording));
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.ok());
    GetParam().request();
  }
  EXPECT_TRUE(keeps_receiving(*recording.you, 1.0));
  EXPECT_TRUE(keeps_receiving(*recording.others, 1.0));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RecordingThroughAStall,
    ::testing::Values(Stall{"a_call_watcher_poll",
                            [] { EXPECT_TRUE(apps_on_mic(::getpid()).empty()); }},
                      Stall{"a_device_query", [] { EXPECT_FALSE(default_input_device()); }}),
    [](const auto& stall) { return std::string(stall.param.name); });

using SoundInFull = SoundServerTest;

// Both streams' sound arrives as fast as it is made, whether the server
// hands it over in shared memory or writes it into the socket, as PipeWire's
// pulse server does (the "over the socket" run of this test turns shared
// memory off).
TEST_F(SoundInFull, both_tracks_take_in_sound_as_fast_as_it_is_made) {
  Recording recording;
  ASSERT_TRUE(delivering(recording));
  auto& you = recording.you;
  auto& others = recording.others;
  const size_t you_from = held(*you);
  const size_t others_from = held(*others);
  const size_t two_seconds = 2 * meeting::TRACK_RATE;
  bool all_in = eventually(
      [&] {
        return held(*you) >= you_from + two_seconds && held(*others) >= others_from + two_seconds;
      },
      std::chrono::seconds(4));
  EXPECT_TRUE(all_in) << "in 4 s: " << held(*you) - you_from << " samples of you, "
                      << held(*others) - others_from << " of others";
}

struct WideFormat {
  const char* format;  // the source's native format on the server
};

void PrintTo(const WideFormat& wide, std::ostream* out) {
  *out << wide.format;
}

class MicOfWideFormat : public SoundServerTest, public ::testing::WithParamInterface<WideFormat> {};

// The server converts for its clients: a microphone whose own samples are
// 24 or 32 bits wide records as 32-bit float.
TEST_P(MicOfWideFormat, records_the_tone_spoken_into_it) {
  Module source(std::string("module-remap-source source_name=wide master=mic_feed.monitor ") +
                "format=" + GetParam().format + " rate=48000 channels=1");
  ASSERT_FALSE(source.index.empty());
  ASSERT_EQ(run({"pactl", "set-default-source", "wide"}), 0);
  auto track = meeting::Track::create("you", system_clock());
  auto mic = meeting::open_mic(track, false);
  auto tone = play_tone(MIC_FEED, 440, 0.5);
  double level = mic ? tone_level(*track) : 0;
  run({"pactl", "set-default-source", "mic"});
  ASSERT_TRUE(mic) << mic.error().message;
  EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Formats, MicOfWideFormat,
                         ::testing::Values(WideFormat{"s24le"}, WideFormat{"s32le"},
                                           WideFormat{"s24-32le"}),
                         [](const auto& wide) {
                           std::string name = wide.param.format;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

namespace {

// A second output, as when headphones are plugged in. The default output is
// the speaker again when the test ends.
struct Headphones {
  Headphones() : module("module-null-sink sink_name=headphones") {}
  ~Headphones() { run({"pactl", "set-default-sink", SPEAKER}); }
  Module module;
};

// What a capture delivered, counted on the sound server's thread.
struct Deliveries {
  std::atomic<size_t> count{0};
  SystemAudioHolder holder = std::make_shared<Locked<SystemAudioCallback>>(
      [this](const std::vector<std::vector<float>>&) { ++count; });
};

}  // namespace

using ComputerSoundFollowing = SoundServerTest;

TEST_F(ComputerSoundFollowing, a_switch_of_the_default_output_moves_the_capture_to_it) {
  Headphones headphones;
  ASSERT_FALSE(headphones.module.index.empty());
  auto others = meeting::Track::create("others", system_clock());
  auto capture = meeting::system_capture(others);
  ASSERT_TRUE(capture);
  ASSERT_EQ(run({"pactl", "set-default-sink", "headphones"}), 0);
  // Played only into the new output: heard only once the capture follows.
  auto tone = play_tone("headphones", 1000, 0.5);
  EXPECT_NEAR(tone_level(*others), 0.5 / std::sqrt(2.0), 0.02);
}

// The track keeps to the wall clock across a switch: the time the new
// output takes to deliver (here it wakes a second late, as an output
// resumed from suspension can) is silence in the track, not missing time.
TEST_F(ComputerSoundFollowing, a_switch_of_the_default_output_loses_no_time) {
  Headphones headphones;
  ASSERT_FALSE(headphones.module.index.empty());
  ASSERT_EQ(run({"pactl", "suspend-sink", "headphones", "1"}), 0);
  const auto began = std::chrono::steady_clock::now();
  auto others = meeting::Track::create("others", system_clock());
  auto capture = meeting::system_capture(others);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(keeps_receiving(*others, 1.0));
  ASSERT_EQ(run({"pactl", "set-default-sink", "headphones"}), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(run({"pactl", "suspend-sink", "headphones", "0"}), 0);
  ASSERT_TRUE(keeps_receiving(*others, 2.0));
  const double held = static_cast<double>(others->samples.copy().size()) / meeting::TRACK_RATE;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop_system_audio(*capture);
  std::printf("[ measured ] a switch of the output: others %.2f s, wall %.2f s\n", held, wall);
  EXPECT_NEAR(held, wall, 0.25);
}

TEST_F(ComputerSoundFollowing, the_capture_comes_back_after_the_server_restarts) {
  auto others = meeting::Track::create("others", system_clock());
  ::testing::internal::CaptureStderr();
  auto capture = meeting::system_capture(others);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(stop_server());
  ASSERT_TRUE(start_server());
  auto tone = play_tone(SPEAKER, 1000, 0.5);
  double level = tone_level(*others);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(said, "[meeting] computer sound: Connection terminated\n");
}

// Destroying a capture while it delivers: nothing is delivered afterwards
// and the capture lets go of the holder. The thread-sanitizer build of this
// test also sees any delivery racing with the release.
TEST_F(ComputerSoundFollowing, destroying_a_running_capture_stops_its_deliveries) {
  auto tone = play_tone(SPEAKER, 1000, 0.5);
  for (int round = 0; round < 5; ++round) {
    Deliveries deliveries;
    auto capture = create_system_audio(deliveries.holder, nullptr);
    ASSERT_TRUE(capture) << capture.error().message;
    ASSERT_TRUE(start_system_audio(*capture));
    ASSERT_TRUE(eventually([&] { return deliveries.count > 2; }));
    // Deliveries go on while the capture is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    { auto gone = std::move(*capture); }
    size_t after = deliveries.count;
    EXPECT_EQ(deliveries.holder.use_count(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(deliveries.count, after);
  }
}

// How a record stream hands over what the library gives it: sound as it
// is, and a hole (the server saying that much sound was lost there) as
// silence of its length, in the stream's own format, so that the sound
// after it keeps its place in time.
TEST(RecordBlocks, a_hole_becomes_silence_of_its_length) {
  struct Case {
    const char* behaviour;
    pa_sample_spec spec;
    size_t bytes;                    // the hole's length
    std::vector<size_t> deliveries;  // bytes per delivery
    uint8_t silence;                 // every byte delivered
  };
  const std::vector<Case> cases = {
      {"float stereo: zeros", {PA_SAMPLE_FLOAT32NE, 48000, 2}, 16, {16}, 0},
      {"unsigned bytes: the middle of the range", {PA_SAMPLE_U8, 8000, 1}, 5, {5}, 0x80},
      {"a partial frame is no sound", {PA_SAMPLE_S16NE, 8000, 2}, 10, {8}, 0},
      {"a long hole comes a second at a time",
       {PA_SAMPLE_S16NE, 8000, 1},
       40000,
       {16000, 16000, 8000},
       0},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> scratch;
    std::vector<size_t> seen;
    bool silent = true;
    pulse::hand_over(nullptr, c.bytes, c.spec, scratch, [&](const void* data, size_t bytes) {
      seen.push_back(bytes);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(uint64_t), 0u);
      const auto* b = static_cast<const uint8_t*>(data);
      for (size_t i = 0; i < bytes; ++i) silent = silent && b[i] == c.silence;
    });
    EXPECT_EQ(seen, c.deliveries) << c.behaviour;
    EXPECT_TRUE(silent) << c.behaviour;
  }

  // Sound passes as it is, moved to an aligned place when it is not.
  std::vector<uint8_t> raw(17);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint64_t> scratch;
  std::vector<uint8_t> got;
  pulse::hand_over(raw.data() + 1, 16, {PA_SAMPLE_FLOAT32NE, 48000, 1}, scratch,
                   [&](const void* data, size_t bytes) {
                     EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(uint64_t), 0u);
                     const auto* b = static_cast<const uint8_t*>(data);
                     got.assign(b, b + bytes);
                   });
  EXPECT_EQ(got, std::vector<uint8_t>(raw.begin() + 1, raw.end()));
}
