// Microphone and computer-sound capture against the sound platform's double.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/fake/fake_audio.h"

using namespace meeting;
using namespace platform;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// The exact stderr line written when voice processing is asked for on the sound double, before
// falling back to the raw microphone.
const std::string VOICE_LINE =
    "[meeting] voice processing would not start (no voice processing for a recording stream on "
    "PulseAudio): the raw microphone instead\n";

struct Fixture {
  Fixture() {
    // Each Fixture starts from the fake's default sound state, so cases in one loop do not share
    // failures or counters.
    fake::reset_audio();
    time.advance(std::chrono::seconds(1));  // room on the wall clock for what the tests feed
  }
  FakeClock time;
  // Members are built before the constructor body, so the track is created one second before the
  // clock's current time. That is why an untouched track reports an idle time of 1 s.
  std::shared_ptr<Track> track = Track::create("you", time.clock());

  // A copy of everything pushed to the track so far.
  std::vector<float> samples() const { return track->samples.copy(); }
  void use_config(InputConfig config) {
    fake::with_audio([&](fake::AudioState& s) { s.input_config = config; });
  }
};

template <class T>
void feed(const std::vector<T>& block) {
  // feed_input returns false when no input stream is open, which fails the test here.
  ASSERT_TRUE(fake::feed_input(block.data(), block.size()));
}

}  // namespace

TEST(OpenMic, without_voice_a_missing_device_is_no_microphone_and_says_nothing) {
  Fixture f;
  fake::with_audio([](fake::AudioState& s) { s.input_device.reset(); });
  CaptureStderr();
  // Without voice processing, a missing device becomes the error message alone, with nothing on
  // stderr.
  auto mic = open_mic(f.track, false);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message, "No microphone was found.");
}

TEST(OpenMic, with_voice_it_says_why_and_opens_the_plain_stream) {
  Fixture f;
  CaptureStderr();
  // Voice processing is refused but the microphone still opens: one InputStream, built once and
  // started once.
  auto mic = open_mic(f.track, true);
  EXPECT_EQ(GetCapturedStderr(), VOICE_LINE);
  ASSERT_TRUE(mic) << mic.error().message;
  EXPECT_TRUE(std::holds_alternative<InputStream>(mic->source));
  fake::with_audio([](fake::AudioState& s) {
    EXPECT_EQ(s.streams_built, 1);
    EXPECT_EQ(s.streams_started, 1);
  });
}

TEST(OpenMic, supports_i16_u16_and_f32_and_names_any_other_format) {
  struct Case {
    SampleFormat format;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {SampleFormat::I16, ""},
      {SampleFormat::U16, ""},
      {SampleFormat::F32, ""},
      {SampleFormat::F64, "The microphone gives F64 sound, which isn't supported yet."},
      {SampleFormat::I32, "The microphone gives I32 sound, which isn't supported yet."},
      {SampleFormat::U8, "The microphone gives U8 sound, which isn't supported yet."},
      {SampleFormat::I8, "The microphone gives I8 sound, which isn't supported yet."},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Two channels at 48 kHz; only the format varies.
    f.use_config({2, 48000, c.format});
    auto mic = open_mic(f.track, false);
    if (c.error.empty()) {
      EXPECT_TRUE(mic) << sample_format_name(c.format);
    } else {
      ASSERT_FALSE(mic) << sample_format_name(c.format);
      EXPECT_EQ(mic.error().message, c.error);
      // An unsupported format is refused before any stream is built.
      fake::with_audio([](fake::AudioState& s) { EXPECT_EQ(s.streams_built, 0); });
    }
  }
}

TEST(OpenMic, library_failures_come_back_with_the_librarys_text) {
  struct Case {
    const char* step;
    std::function<void(fake::AudioState&)> failure;
    int released;  // streams released by the failed open
  };
  const std::vector<Case> cases = {
      {"configuration", [](fake::AudioState& s) { s.input_config = error("Connection refused"); },
       0},
      {"build", [](fake::AudioState& s) { s.build_error = "Connection refused"; }, 0},
      {"start", [](fake::AudioState& s) { s.start_error = "Connection refused"; }, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    fake::with_audio(c.failure);
    auto mic = open_mic(f.track, false);
    ASSERT_FALSE(mic) << c.step;
    EXPECT_EQ(mic.error().message, "Connection refused") << c.step;
    fake::with_audio(
        [&](fake::AudioState& s) { EXPECT_EQ(s.streams_released, c.released) << c.step; });
  }
}

TEST(OpenMic, closing_the_mic_releases_its_stream) {
  Fixture f;
  {
    // The microphone is destroyed at the end of this block.
    auto mic = open_mic(f.track, false);
    ASSERT_TRUE(mic);
  }
  fake::with_audio([](fake::AudioState& s) { EXPECT_EQ(s.streams_released, 1); });
  // After release, the fake has no open input to take samples.
  EXPECT_FALSE(fake::feed_input(nullptr, 0));
}

TEST(MicData, converts_mixes_down_and_resamples_each_block) {
  struct Case {
    const char* behaviour;
    InputConfig config;
    std::function<void()> blocks;
    std::vector<float> pushed;
  };
  const std::vector<Case> cases = {
      {"I16 stereo: opposite channels cancel",
       {2, 48000, SampleFormat::I16},
       [] {
         feed(std::vector<int16_t>{32767, -32767, 0, 0});
       },
       {0.0f, 0.0f}},
      {"I16 stereo: full scale is 1",
       {2, 48000, SampleFormat::I16},
       [] {
         feed(std::vector<int16_t>{32767, 32767});
       },
       {1.0f}},
      {"I16: -32768 is slightly below -1",
       {1, 48000, SampleFormat::I16},
       [] { feed(std::vector<int16_t>{-32768}); },
       {-32768.0f / 32767.0f}},
      {"U16 mono: 0 is -1 and 65535 is 1",
       {1, 48000, SampleFormat::U16},
       [] {
         feed(std::vector<uint16_t>{0, 65535});
       },
       {-1.0f, 1.0f}},
      {"F32 as it is",
       {1, 48000, SampleFormat::F32},
       [] {
         feed(std::vector<float>{0.25f, -0.5f});
       },
       {0.25f, -0.5f}},
      {"a short last frame is averaged over itself",
       {2, 48000, SampleFormat::F32},
       [] {
         feed(std::vector<float>{0.5f, 0.25f, 0.75f});
       },
       {0.375f, 0.75f}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.use_config(c.config);
    auto mic = open_mic(f.track, false);
    ASSERT_TRUE(mic) << c.behaviour;
    c.blocks();
    EXPECT_EQ(f.samples(), c.pushed) << c.behaviour;
  }
}

// The resampler carries its place from block to block: 512 samples at
// 44.1 kHz are 557.28 at 48 kHz, and the next block starts 0.66 of a
// sample into its first.
TEST(MicData, a_44100_hz_microphone_is_brought_to_48000_hz_as_one_stream) {
  Fixture f;
  f.use_config({1, 44100, SampleFormat::F32});
  auto mic = open_mic(f.track, false);
  ASSERT_TRUE(mic);
  feed(std::vector<float>(512, 0.1f));
  // The output steps 44100/48000 = 0.91875 input samples at a time. Positions below 512 number
  // 558.
  EXPECT_EQ(f.samples().size(), 558u);
  feed(std::vector<float>(4096, 0.1f));
  // Positions below 4608 number 5016 in all, so the second block adds 4458 rather than starting
  // its count afresh.
  EXPECT_EQ(f.samples().size(), 558u + 4458u);
}

TEST(MicError, writes_one_line_and_nothing_else) {
  Fixture f;
  auto mic = open_mic(f.track, false);
  ASSERT_TRUE(mic);
  CaptureStderr();
  // A stream error writes one prefixed line to stderr and pushes no samples.
  EXPECT_TRUE(fake::fail_input("Entity killed"));
  EXPECT_EQ(GetCapturedStderr(), "[meeting] microphone: Entity killed\n");
  EXPECT_TRUE(f.samples().empty());
}

TEST(MicTap, pushes_channel_zero_at_the_taps_rate) {
  struct Case {
    const char* behaviour;
    uint32_t frames, stride, rate;
    size_t pushed;
  };
  const std::vector<Case> cases = {
      {"interleaved stereo: every other float", 4096, 2, 48000, 4096},
      {"separate channels: the first one", 4096, 1, 48000, 4096},
      {"a stride of 0 counts as 1", 4096, 0, 48000, 4096},
      {"24 kHz doubles", 4096, 1, 24000, 8192},
      {"no frames: nothing", 0, 1, 48000, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Channel 0 holds 1.0 at its own positions and 0.5 between them.
    std::vector<float> data(static_cast<size_t>(c.frames) * std::max(c.stride, 1u) + 1, 0.5f);
    for (size_t i = 0; i < c.frames; ++i) data[i * std::max(c.stride, 1u)] = 1.0f;
    std::vector<float> second(c.frames, -1.0f);
    const float* channels[] = {data.data(), second.data()};
    mic_tap(*f.track, c.rate, TapBuffer{c.frames, channels, c.stride});
    // A constant 1.0 stays 1.0 after resampling, so 24 kHz input only changes the count: 4096
    // frames become 8192.
    EXPECT_EQ(f.samples(), std::vector<float>(c.pushed, 1.0f)) << c.behaviour;
  }
  Fixture f;
  // Null channel pointers push nothing.
  mic_tap(*f.track, 48000, TapBuffer{4096, nullptr, 1});
  EXPECT_TRUE(f.samples().empty());
}

TEST(SystemData, mixes_the_channels_of_a_delivery_down_to_one) {
  struct Case {
    const char* behaviour;
    std::vector<std::vector<float>> channels;
    std::vector<float> pushed;
  };
  const std::vector<Case> cases = {
      {"a shorter channel only counts where it has samples", {{0.5f, 0.5f}, {-0.5f}}, {0.0f, 0.5f}},
      {"two equal channels come out unchanged",
       {std::vector<float>(480, 0.25f), std::vector<float>(480, 0.25f)},
       std::vector<float>(480, 0.25f)},
      {"one channel comes out unchanged", {{0.1f, 0.2f, 0.3f}}, {0.1f, 0.2f, 0.3f}},
      {"no channels: nothing", {}, {}},
      {"only empty channels: nothing", {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    system_data(*f.track, c.channels);
    // The time before the first sound is only noted: silence goes in once
    // it is known lost (track.h).
    EXPECT_EQ(f.samples(), c.pushed) << c.behaviour;
    // An empty delivery leaves the track's last push where it was.
    EXPECT_EQ(f.track->idle(), c.pushed.empty() ? std::chrono::seconds(1) : Duration::zero())
        << c.behaviour;
  }
}

TEST(SystemCapture, a_running_capture_feeds_the_others_track) {
  Fixture f;
  auto capture = system_capture(f.track);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(fake::feed_system_audio({{0.5f, 0.5f}, {-0.5f, 0.5f}}));
  // The two channels average to 0.0 and 0.5.
  EXPECT_EQ(f.samples(), (std::vector<float>{0.0f, 0.5f}));
  stop_system_audio(*capture);
  // Once stopped, the capture takes no more deliveries. The reset below then releases it, and each
  // counter reads 1.
  EXPECT_FALSE(fake::feed_system_audio({{0.5f}}));
  capture.reset();
  fake::with_audio([](fake::AudioState& s) {
    EXPECT_EQ(s.system_stopped, 1);
    EXPECT_EQ(s.system_released, 1);
  });
}

TEST(SystemCapture, says_why_when_it_does_not_run) {
  struct Case {
    std::function<void(fake::AudioState&)> failure;
    std::string line;
    int released;
  };
  const std::vector<Case> cases = {
      {[](fake::AudioState& s) { s.system_create_error = "Connection refused"; },
       "[meeting] computer sound: no display or output device\n", 0},
      {[](fake::AudioState& s) { s.system_start_error = "No such entity"; },
       "[meeting] computer sound: No such entity\n", 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    fake::with_audio(c.failure);
    CaptureStderr();
    auto capture = system_capture(f.track);
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_FALSE(capture);
    fake::with_audio([&](fake::AudioState& s) { EXPECT_EQ(s.system_released, c.released); });
  }
}

TEST(SystemCapture, a_capture_that_fails_later_says_so) {
  Fixture f;
  auto capture = system_capture(f.track);
  ASSERT_TRUE(capture);
  CaptureStderr();
  EXPECT_TRUE(fake::fail_system_audio("Entity killed"));
  // A failure after start writes one line with the library's text.
  EXPECT_EQ(GetCapturedStderr(), "[meeting] computer sound: Entity killed\n");
}

TEST(ProbeCapture, answers_whether_there_is_something_to_capture) {
  fake::reset_audio();
  EXPECT_TRUE(probe_capture());
  fake::with_audio([](fake::AudioState& s) { s.system_content = false; });
  // probe_capture follows the fake's system_content.
  EXPECT_FALSE(probe_capture());
  // The preflight stays true even with system_content turned off.
  EXPECT_TRUE(capture_access_preflight());
}
