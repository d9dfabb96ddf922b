// The sound platform on a real PulseAudio server (scripts/pulse-server).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/audio_input.h"
#include "platform/mic_users.h"
#include "platform/system_audio.h"
#include "sound_server.h"

using namespace platform;
using namespace sound_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// What an input stream reported through its callbacks.
struct Collector {
  std::mutex mutex;
  size_t samples = 0;
  std::vector<std::string> errors;

  void data(const void*, size_t count) {
    std::lock_guard lock(mutex);
    samples += count;
  }
  void error(const std::string& text) {
    std::lock_guard lock(mutex);
    errors.push_back(text);
  }
  std::vector<std::string> errors_seen() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

// Half a second of a track, taken once a tone has begun in it.
bool heard_in_track(meeting::Track& track, std::vector<float>& window) {
  const size_t n = meeting::TRACK_RATE / 2;
  size_t begun = 0;
  if (!eventually([&] {
        auto samples = track.samples.copy();
        for (; begun < samples.size(); ++begun) {
          if (std::abs(samples[begun]) > 0.1f) return true;
        }
        return false;
      })) {
    return false;
  }
  return eventually([&] {
    auto samples = track.samples.copy();
    if (samples.size() < begun + n) return false;
    window.assign(samples.end() - static_cast<ptrdiff_t>(n), samples.end());
    return true;
  });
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

// Sets the default source for the life of the test.
struct DefaultSource {
  explicit DefaultSource(const char* name) { ok = run({"pactl", "set-default-source", name}) == 0; }
  ~DefaultSource() { run({"pactl", "set-default-source", "mic"}); }
  bool ok;
};

}  // namespace

using AudioInputOnPulse = SoundServerTest;

TEST_F(AudioInputOnPulse, the_default_device_is_the_servers_default_source_as_float) {
  auto device = default_input_device();
  ASSERT_TRUE(device) << device.error().message;
  ASSERT_TRUE(*device);
  EXPECT_EQ((*device)->id, "mic");
  auto config = default_input_config(**device);
  ASSERT_TRUE(config) << config.error().message;
  // The server's default spec (16-bit), which the virtual microphone keeps,
  // delivered as float.
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->rate, 44100u);
  EXPECT_EQ(config->format, SampleFormat::F32);
}

TEST_F(AudioInputOnPulse, losing_the_device_is_an_error_not_a_move) {
  Module source("module-null-source source_name=gone");
  ASSERT_FALSE(source.index.empty());
  Collector collector;
  InputConfig config{1, 48000, SampleFormat::F32};
  auto stream = build_input_stream(
      InputDevice{"gone", ""}, config, [&](const void* s, size_t n) { collector.data(s, n); },
      [&](const std::string& text) { collector.error(text); });
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(start_input_stream(*stream));
  run({"pactl", "unload-module", source.index});
  ASSERT_TRUE(eventually([&] { return !collector.errors_seen().empty(); }));
  EXPECT_EQ(collector.errors_seen(), std::vector<std::string>{"Entity killed"});
}

// A device that went away between the question and the connect (the
// microphone was unplugged): each attempt fails with the server's answer,
// and the platform answers the next question as before. A failed connect
// once left the platform's lock taken for good: every later use of the
// server hung. The attempts run on a thread of their own, so that a hang
// fails here, under this test's name, instead of at CTest's limit.
TEST_F(AudioInputOnPulse, a_failed_connect_returns_its_error_and_the_platform_goes_on) {
  auto attempts = std::async(std::launch::async, [] {
    std::vector<std::string> out;
    InputConfig config{1, 48000, SampleFormat::F32};
    for (int i = 0; i < 2; ++i) {
      auto stream = build_input_stream(InputDevice{"no-such-source", ""}, config, nullptr, nullptr);
      out.push_back(stream ? "built" : stream.error().message);
    }
    auto device = default_input_device();
    out.push_back(!device ? device.error().message : *device ? (*device)->id : "none");
    return out;
  });
  // Each attempt has the server's request limit (5 s); all three within it
  // plus room for a loaded machine.
  if (attempts.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "a failed connect left the sound platform hanging\n");
    std::_Exit(1);  // the hanging thread cannot be joined
  }
  // The server's own answer ("Invalid argument" from PulseAudio 16), not
  // the request limit running out.
  auto answers = attempts.get();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(answers[i], "built");
    EXPECT_NE(answers[i], "Timeout");
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[2], "mic");
}

// The same for a connect that runs out of time on a server that stands
// still, as the microphone's reopen can meet one: the old microphone's
// stream keeps the stalled connection alive meanwhile.
TEST_F(AudioInputOnPulse, a_connect_that_times_out_leaves_the_platform_working) {
  auto old = build_input_stream(InputDevice{"mic", ""}, InputConfig{1, 48000, SampleFormat::F32},
                                nullptr, nullptr);
  ASSERT_TRUE(old) << old.error().message;
  ASSERT_TRUE(start_input_stream(*old));
  // Every wait runs on a thread of its own, so that a hang fails here
  // (with the server going on again first) instead of at CTest's limit.
  auto hung = [](const char* what) {
    std::fprintf(stderr, "%s left the sound platform hanging\n", what);
    std::_Exit(1);
  };
  std::optional<FrozenServer> frozen;
  frozen.emplace();
  ASSERT_TRUE(frozen->ok());
  auto attempt = std::async(std::launch::async, [] {
    InputTimeLimit limit(std::chrono::seconds(1));
    auto stream = build_input_stream(InputDevice{"mic", ""},
                                     InputConfig{1, 48000, SampleFormat::F32}, nullptr, nullptr);
    return std::string(stream ? "built" : stream.error().message);
  });
  const bool ready = attempt.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  frozen.reset();
  if (!ready) hung("a connect that timed out");
  auto then = std::async(std::launch::async, [] {
    auto device = default_input_device();
    return std::string(!device ? device.error().message : *device ? (*device)->id : "none");
  });
  if (then.wait_for(std::chrono::seconds(20)) != std::future_status::ready) hung("a connect");
  EXPECT_EQ(attempt.get(), "Timeout");
  EXPECT_EQ(then.get(), "mic");
}

// A stream closed right after the app's threads were held up (here the
// audio thread itself, inside a delivery) has handed over all the sound
// the server kept meanwhile: what waited is read before a close can take
// the sound platform's lock, so a microphone replaced or stopped then
// loses none of it.
TEST_F(AudioInputOnPulse, closing_a_stream_hands_over_the_sound_still_on_its_way) {
  using std::chrono::steady_clock;
  std::atomic<bool> first{true};
  std::atomic<size_t> samples{0};
  std::optional<steady_clock::time_point> began;
  std::mutex mutex;
  auto built = build_input_stream(
      InputDevice{"mic", ""}, InputConfig{1, 48000, SampleFormat::F32},
      [&](const void*, size_t count) {
        samples += count;
        if (!first.exchange(false)) return;
        {
          std::lock_guard lock(mutex);
          began = steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
      },
      nullptr);
  ASSERT_TRUE(built) << built.error().message;
  std::optional<InputStream> stream(std::move(*built));
  ASSERT_TRUE(start_input_stream(*stream));
  ASSERT_TRUE(eventually([&] { return !first; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream.reset();  // waits for the held-up delivery, then closes
  const auto closed = steady_clock::now();
  std::lock_guard lock(mutex);
  const double made = std::chrono::duration<double>(closed - *began).count();
  const double got = static_cast<double>(samples) / 48000;
  std::printf("[ measured ] %.3f s handed over for %.3f s since the first block\n", got, made);
  EXPECT_GT(got, made - 0.1);
}

using MicOnPulse = SoundServerTest;

TEST_F(MicOnPulse, a_tone_into_the_microphone_reaches_the_track_at_its_level_and_rate) {
  auto track = meeting::Track::create("you", system_clock());
  CaptureStderr();
  auto mic = meeting::open_mic(track, true);
  std::string said = GetCapturedStderr();
  ASSERT_TRUE(mic) << mic.error().message;
  EXPECT_NE(said.find("[meeting] voice processing would not start ("), std::string::npos) << said;
  auto tone = play_tone(MIC_FEED, 440, 0.5);
  std::vector<float> window;
  ASSERT_TRUE(heard_in_track(*track, window));
  // The microphone runs at 44,100 Hz; the track holds 48,000 Hz.
  EXPECT_NEAR(rms(window), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(frequency(window, meeting::TRACK_RATE), 440, 5);
}

TEST_F(MicOnPulse, only_the_speakers_monitor_is_no_microphone) {
  DefaultSource monitor("speaker.monitor");
  ASSERT_TRUE(monitor.ok);
  auto mic = meeting::open_mic(meeting::Track::create("you", system_clock()), false);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message, "No microphone was found.");
}

TEST_F(MicOnPulse, a_server_restart_reports_an_error_and_a_reopen_works) {
  auto track = meeting::Track::create("you", system_clock());
  auto mic = meeting::open_mic(track, false);
  ASSERT_TRUE(mic) << mic.error().message;
  ASSERT_TRUE(eventually([&] { return !track->samples.copy().empty(); }));
  CaptureStderr();
  ASSERT_TRUE(stop_server());
  // Nothing arrives any more; the error came with the end of the connection.
  bool went_quiet = eventually([&] { return track->idle() > std::chrono::milliseconds(300); });
  std::string said = GetCapturedStderr();
  ASSERT_TRUE(went_quiet);
  EXPECT_EQ(said, "[meeting] microphone: Connection terminated\n");
  auto while_down = meeting::open_mic(track, false);
  ASSERT_FALSE(while_down);
  EXPECT_EQ(while_down.error().message, "No microphone was found.");

  ASSERT_TRUE(start_server());
  auto again = meeting::open_mic(track, false);
  ASSERT_TRUE(again) << again.error().message;
  mic = std::move(again);  // the watchdog's swap: the old stream is released
  auto tone = play_tone(MIC_FEED, 440, 0.5);
  std::vector<float> window;
  ASSERT_TRUE(heard_in_track(*track, window));
  EXPECT_NEAR(rms(window), 0.5 / std::sqrt(2.0), 0.02);
}

// These run without the test server, each in a fresh process of its own
// that points at a server of its own making. An alarm ends a child that
// hangs, which fails the test.
TEST(MicWithoutServer, there_is_no_microphone_and_no_computer_sound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        ::setenv("PULSE_SERVER", "unix:/nonexistent/zarvo-test/native", 1);
        auto mic = meeting::open_mic(meeting::Track::create("you", system_clock()), false);
        bool probe = meeting::probe_capture();
        auto capture = meeting::system_capture(meeting::Track::create("others", system_clock()));
        std::fprintf(stderr, "open: %s\n", mic ? "opened" : mic.error().message.c_str());
        std::_Exit(!mic && !probe && !capture ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^\\[meeting\\] computer sound: no display or output device\nopen: No microphone was "
      "found\\.\n$");
}

TEST(MicWithoutServer, a_server_that_never_answers_is_given_up) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        // A socket that accepts connections (in its backlog) and never says
        // a word, like a hung server.
        char dir[] = "/tmp/zarvo-hung-XXXXXX";
        if (!::mkdtemp(dir)) std::_Exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/native", dir);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
          std::_Exit(2);
        }
        ::setenv("PULSE_SERVER", (std::string("unix:") + address.sun_path).c_str(), 1);
        auto mic = meeting::open_mic(meeting::Track::create("you", system_clock()), false);
        std::fprintf(stderr, "open: %s\n", mic ? "opened" : mic.error().message.c_str());
        ::unlink(address.sun_path);
        ::rmdir(dir);
        std::_Exit(mic ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^open: No microphone was found\\.\n$");
}

// A server that hangs is asked several questions in a row, as opening the
// microphone does: under one time limit they give up together, instead of
// after one request limit (5 s) each.
TEST_F(AudioInputOnPulse, questions_under_one_time_limit_give_up_together) {
  FrozenServer frozen;
  ASSERT_TRUE(frozen.ok());
  const auto begun = std::chrono::steady_clock::now();
  {
    InputTimeLimit limit(std::chrono::milliseconds(1500));
    for (int i = 0; i < 3; ++i) {
      auto device = default_input_device();
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().message, "Timeout");
    }
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

using ComputerSoundOnPulse = SoundServerTest;

TEST_F(ComputerSoundOnPulse, the_others_track_receives_what_is_played_into_the_default_output) {
  EXPECT_TRUE(meeting::probe_capture());
  auto others = meeting::Track::create("others", system_clock());
  auto capture = meeting::system_capture(others);
  ASSERT_TRUE(capture);
  auto tone = play_tone(SPEAKER, 1000, 0.5);
  std::vector<float> window;
  ASSERT_TRUE(heard_in_track(*others, window));
  // Both channels carry the tone; their mix is the tone itself.
  EXPECT_NEAR(rms(window), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(frequency(window, meeting::TRACK_RATE), 1000, 10);
  stop_system_audio(*capture);
}

TEST_F(ComputerSoundOnPulse, without_an_output_there_is_nothing_to_capture) {
  ASSERT_EQ(run({"pactl", "unload-module", "module-null-sink"}), 0);  // every null sink
  bool available = meeting::probe_capture();
  CaptureStderr();
  auto capture = meeting::system_capture(meeting::Track::create("others", system_clock()));
  std::string said = GetCapturedStderr();
  ASSERT_TRUE(start_server());  // back to the standard devices
  EXPECT_FALSE(available);
  EXPECT_FALSE(capture);
  EXPECT_EQ(said, "[meeting] computer sound: no display or output device\n");
}

using MicUsersOnPulse = SoundServerTest;

TEST_F(MicUsersOnPulse, lists_other_captures_of_a_microphone_but_not_ourselves) {
  auto ours = meeting::open_mic(meeting::Track::create("you", system_clock()), false);
  ASSERT_TRUE(ours) << ours.error().message;
  Child recorder({"parec", "-d", "mic"});
  Child named({"parec", "-d", "mic", "--property=application.id=us.zoom.xos"});
  Child monitor({"parec", "-d", "speaker.monitor", "--property=application.id=monitor.capture"});
  std::vector<std::string> apps;
  EXPECT_TRUE(eventually([&] {
    apps = apps_on_mic(static_cast<uint32_t>(::getpid()));
    return apps.size() >= 2;
  }));
  // parec is pacat under another name, and the executable is what the server
  // reports; an application's own id comes first. The monitor capture is
  // the computer's sound, not a microphone.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"pacat", "us.zoom.xos"}));
}

TEST_F(MicUsersOnPulse, keeps_answering_after_the_server_restarts) {
  EXPECT_TRUE(apps_on_mic(static_cast<uint32_t>(::getpid())).empty());
  ASSERT_TRUE(stop_server());
  EXPECT_TRUE(apps_on_mic(static_cast<uint32_t>(::getpid())).empty());
  ASSERT_TRUE(start_server());
  Child recorder({"parec", "-d", "mic"});
  EXPECT_TRUE(eventually([&] {
    return apps_on_mic(static_cast<uint32_t>(::getpid())) == std::vector<std::string>{"pacat"};
  }));
}

TEST_F(MicUsersOnPulse, nobody_else_on_the_microphone_is_an_empty_list) {
  auto ours = meeting::open_mic(meeting::Track::create("you", system_clock()), false);
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_TRUE(apps_on_mic(static_cast<uint32_t>(::getpid())).empty());
}
