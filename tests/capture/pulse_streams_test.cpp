// Record streams on a real PulseAudio server (scripts/pulse-server) through
// the things that go wrong during a meeting: a server that stalls, a capture
// destroyed while it delivers, microphones of other sample formats, and the
// user switching the output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/audio_input.h"
#include "platform/mic_users.h"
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
  auto you = meeting::Track::create("you", system_clock());
  auto others = meeting::Track::create("others", system_clock());
  auto mic = meeting::open_mic(you, false);
  ASSERT_TRUE(mic) << mic.error().message;
  auto capture = meeting::system_capture(others);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(keeps_receiving(*you, 0.1));
  ASSERT_TRUE(keeps_receiving(*others, 0.1));
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.ok());
    GetParam().request();
  }
  EXPECT_TRUE(keeps_receiving(*you, 1.0));
  EXPECT_TRUE(keeps_receiving(*others, 1.0));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RecordingThroughAStall,
    ::testing::Values(Stall{"a_call_watcher_poll",
                            [] { EXPECT_TRUE(apps_on_mic(::getpid()).empty()); }},
                      Stall{"a_device_query", [] { EXPECT_FALSE(default_input_device()); }}),
    [](const auto& stall) { return std::string(stall.param.name); });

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
