// The sound platform on a real PulseAudio server (scripts/pulse-server).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <csignal>

#include "platform/audio_input.h"
#include "platform/mic_users.h"
#include "platform/system_audio.h"
#include "sound_server.h"

using namespace platform;
using namespace sound_test;

namespace {

// Collects an input stream's blocks as mono floats, as the device gave them.
struct Collector {
  InputConfig config;
  std::mutex mutex;
  std::vector<float> mono;
  std::vector<std::string> errors;

  void data(const void* samples, size_t count) {
    std::vector<float> f(count);
    for (size_t i = 0; i < count; ++i) {
      switch (config.format) {
        case SampleFormat::I16: f[i] = static_cast<const int16_t*>(samples)[i] / 32767.0f; break;
        case SampleFormat::F32: f[i] = static_cast<const float*>(samples)[i]; break;
        case SampleFormat::I32:
          f[i] = static_cast<float>(static_cast<const int32_t*>(samples)[i] / 2147483647.0);
          break;
        default: f[i] = 0; break;
      }
    }
    std::lock_guard lock(mutex);
    for (size_t i = 0; i + config.channels <= count; i += config.channels) {
      float sum = 0;
      for (size_t c = 0; c < config.channels; ++c) sum += f[i + c];
      mono.push_back(sum / static_cast<float>(config.channels));
    }
  }
  void error(const std::string& text) {
    std::lock_guard lock(mutex);
    errors.push_back(text);
  }
  // The last `n` samples once there are that many.
  std::vector<float> last(size_t n) {
    std::lock_guard lock(mutex);
    if (mono.size() < n) return {};
    return std::vector<float>(mono.end() - static_cast<ptrdiff_t>(n), mono.end());
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return mono.size();
  }
  std::vector<std::string> errors_seen() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

Result<InputStream> open_default(Collector& collector) {
  auto device = default_input_device();
  if (!device) return error("no default input device");
  auto config = default_input_config(*device);
  if (!config) return config.error();
  collector.config = *config;
  auto stream = build_input_stream(
      *device, *config, [&](const void* s, size_t n) { collector.data(s, n); },
      [&](const std::string& text) { collector.error(text); });
  if (!stream) return stream.error();
  if (auto started = start_input_stream(*stream); !started) return started.error();
  return stream;
}

// Half a second of sound, taken once a tone has begun: the first window
// that holds sound may still begin with silence, so the next full one is
// measured.
bool heard_tone(Collector& collector, std::vector<float>& window) {
  size_t n = collector.config.rate / 2;
  size_t begun = 0;
  if (!eventually([&] {
        window = collector.last(n / 10);
        begun = collector.size();
        return !window.empty() && rms(window) > 0.1;
      })) {
    return false;
  }
  return eventually([&] {
    if (collector.size() < begun + n) return false;
    window = collector.last(n);
    return true;
  });
}

}  // namespace

using AudioInputOnPulse = SoundServerTest;

TEST_F(AudioInputOnPulse, the_default_device_is_the_servers_default_source_with_its_own_format) {
  auto device = default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "mic");
  auto config = default_input_config(*device);
  ASSERT_TRUE(config) << config.error().message;
  // The server's default spec, which the virtual microphone keeps.
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->rate, 44100u);
  EXPECT_EQ(config->format, SampleFormat::I16);
}

TEST_F(AudioInputOnPulse, a_tone_into_the_microphone_arrives_at_its_level_and_rate) {
  Collector collector;
  auto stream = open_default(collector);
  ASSERT_TRUE(stream) << stream.error().message;
  auto tone = play_tone(MIC_FEED, 440, 0.5);
  std::vector<float> window;
  ASSERT_TRUE(heard_tone(collector, window)) << "heard rms " << rms(window);
  EXPECT_NEAR(rms(window), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(frequency(window, collector.config.rate), 440, 5);
  EXPECT_TRUE(collector.errors_seen().empty());
}

TEST_F(AudioInputOnPulse, a_source_of_another_format_is_reported_as_it_is) {
  auto module = output_of(
      "pactl load-module module-null-source source_name=odd format=s32le rate=96000 channels=1");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(run({"pactl", "set-default-source", "odd"}), 0);
  auto device = default_input_device();
  auto config = device ? default_input_config(*device) : Result<InputConfig>(error("no device"));
  run({"pactl", "set-default-source", "mic"});
  run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(device->id, "odd");
  EXPECT_EQ(config->format, SampleFormat::I32);
  EXPECT_EQ(config->rate, 96000u);
  EXPECT_EQ(config->channels, 1);
}

TEST_F(AudioInputOnPulse, only_a_monitor_is_no_microphone) {
  ASSERT_EQ(run({"pactl", "set-default-source", "speaker.monitor"}), 0);
  auto device = default_input_device();
  run({"pactl", "set-default-source", "mic"});
  EXPECT_FALSE(device);
}

TEST_F(AudioInputOnPulse, losing_the_device_is_an_error_not_a_move) {
  auto module = output_of("pactl load-module module-null-source source_name=gone");
  ASSERT_FALSE(module.empty());
  Collector collector;
  InputConfig config{1, 48000, SampleFormat::F32};
  collector.config = config;
  auto stream = build_input_stream(
      InputDevice{"gone", ""}, config, [&](const void* s, size_t n) { collector.data(s, n); },
      [&](const std::string& text) { collector.error(text); });
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(start_input_stream(*stream));
  run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(eventually([&] { return !collector.errors_seen().empty(); }));
  EXPECT_EQ(collector.errors_seen(), std::vector<std::string>{"Entity killed"});
}

TEST_F(AudioInputOnPulse, a_server_restart_fails_the_stream_and_the_next_open_works) {
  Collector first;
  auto stream = open_default(first);
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(eventually([&] { return first.size() > 0; }));
  ASSERT_TRUE(stop_server());
  ASSERT_TRUE(eventually([&] { return !first.errors_seen().empty(); }));
  EXPECT_EQ(first.errors_seen(), std::vector<std::string>{"Connection terminated"});
  // While the server is down, asking fails at once.
  EXPECT_FALSE(default_input_device());
  ASSERT_TRUE(start_server());
  Collector second;
  auto again = open_default(second);
  ASSERT_TRUE(again) << again.error().message;
  auto tone = play_tone(MIC_FEED, 440, 0.5);
  std::vector<float> window;
  EXPECT_TRUE(heard_tone(second, window)) << "heard rms " << rms(window);
}

using ComputerSoundOnPulse = SoundServerTest;

TEST_F(ComputerSoundOnPulse, receives_what_is_played_into_the_default_output) {
  struct Heard {
    std::mutex mutex;
    std::vector<float> left;
    size_t channel_count = 0;
  } heard;
  auto holder = std::make_shared<Locked<SystemAudioCallback>>(
      [&](const std::vector<std::vector<float>>& channels) {
        std::lock_guard lock(heard.mutex);
        heard.channel_count = channels.size();
        if (!channels.empty()) heard.left.insert(heard.left.end(), channels[0].begin(), channels[0].end());
      });
  auto capture = create_system_audio(holder, nullptr);
  ASSERT_TRUE(capture) << capture.error().message;
  ASSERT_TRUE(start_system_audio(*capture));
  auto tone = play_tone(SPEAKER, 1000, 0.5);
  // As with the microphone: the first half second after the tone began.
  std::vector<float> window;
  size_t begun = 0;
  const size_t n = SYSTEM_AUDIO_RATE / 2;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(heard.mutex);
    for (; begun < heard.left.size(); ++begun) {
      if (std::abs(heard.left[begun]) > 0.1f) return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(heard.mutex);
    if (heard.left.size() < begun + n) return false;
    window.assign(heard.left.end() - static_cast<ptrdiff_t>(n), heard.left.end());
    return true;
  }));
  EXPECT_NEAR(rms(window), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(frequency(window, SYSTEM_AUDIO_RATE), 1000, 10);
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.channel_count, 2u);
  }
  stop_system_audio(*capture);
  EXPECT_TRUE(capture_content_available());
}

TEST_F(ComputerSoundOnPulse, without_an_output_there_is_nothing_to_capture) {
  ASSERT_EQ(run({"pactl", "unload-module", "module-null-sink"}), 0);  // every null sink
  bool available = capture_content_available();
  auto capture = create_system_audio(std::make_shared<Locked<SystemAudioCallback>>(), nullptr);
  ASSERT_TRUE(start_server());  // back to the standard devices
  EXPECT_FALSE(available);
  EXPECT_FALSE(capture);
}

using MicUsersOnPulse = SoundServerTest;

TEST_F(MicUsersOnPulse, lists_other_captures_of_a_microphone_but_not_ourselves) {
  Collector ours;
  auto stream = open_default(ours);
  ASSERT_TRUE(stream) << stream.error().message;
  Child recorder({"parec", "-d", "mic"});
  Child named({"parec", "-d", "mic", "--property=application.id=us.zoom.xos"});
  Child monitor({"parec", "-d", "speaker.monitor", "--property=application.id=monitor.capture"});
  std::vector<std::string> apps;
  EXPECT_TRUE(eventually([&] {
    apps = apps_on_mic(static_cast<uint32_t>(::getpid()));
    return apps.size() >= 2;
  }));
  // parec is pacat under another name; the executable is what the server
  // reports. An application's own id comes first.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"pacat", "us.zoom.xos"}));
  EXPECT_TRUE(std::none_of(apps.begin(), apps.end(), [](const std::string& id) {
    return id.find("tests") != std::string::npos;
  }));
}

TEST_F(MicUsersOnPulse, nobody_on_the_microphone_is_an_empty_list) {
  EXPECT_TRUE(apps_on_mic(static_cast<uint32_t>(::getpid())).empty());
}
