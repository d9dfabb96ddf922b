#pragma once
// The test double of the sound platform: audio input (audio_input.h), the
// computer's sound (system_audio.h) and the applications on the microphone
// (mic_users.h). Tests set what the platform would report and play the
// audio thread by feeding blocks and errors into the live streams.
//
// The state is process-wide, like the sound server it stands for; reset it
// at the start of each test. Feeding holds the double's callback lock, so
// releasing a stream waits for a running delivery, as with the real one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/mic_users.h"
#include "platform/system_audio.h"

namespace platform::fake {

struct AudioState {
  // Audio input.
  std::optional<InputDevice> input_device = InputDevice{"fake-mic", "Fake microphone"};
  std::optional<std::string> device_query_error;  // the server could not be asked
  // Runs in every device query before it answers, outside the double's
  // lock: a test can hold the query there, as a server that hangs does.
  std::function<void()> device_query_wait;
  Result<InputConfig> input_config = InputConfig{1, 48000, SampleFormat::F32};
  std::optional<std::string> build_error, start_error;
  int streams_built = 0, streams_started = 0, streams_released = 0;
  std::optional<InputConfig> last_built;

  // The computer's sound.
  std::optional<std::string> system_create_error, system_start_error;
  bool system_content = true;  // capture_content_available()
  int system_started = 0, system_stopped = 0, system_released = 0;

  // Applications on the microphone, and the pid the last query left out.
  std::vector<std::string> apps_on_mic;
  std::optional<uint32_t> apps_query_pid;
};

// The end of the calling thread's InputTimeLimit, if one is in force. A
// `device_query_wait` that stands for a hanging server gives up there, as
// the server's wait does; the query then fails with "Timeout".
std::optional<std::chrono::steady_clock::time_point> input_deadline();

// Back to a fresh state; live streams and captures are forgotten (they
// still release themselves safely).
void reset_audio();
void with_audio(const std::function<void(AudioState&)>& step);

// Plays the input thread: hands `count` samples to the newest started input
// stream; false when none is started.
bool feed_input(const void* samples, size_t count);
// Reports a stream error on the newest started input stream.
bool fail_input(const std::string& text);

// Plays the capture's audio thread: a delivery to the running capture,
// under its holder's lock; false when none runs.
bool feed_system_audio(const std::vector<std::vector<float>>& channels);
bool fail_system_audio(const std::string& text);

}  // namespace platform::fake
