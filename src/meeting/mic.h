#pragma once
// The microphone of a recording: it feeds the "you" track until closed.
//
// The recording loop opens it once at the start with voice processing
// requested, and again from its watchdog without, whenever the microphone
// has delivered nothing for a while; it owns the resulting Mic and closes
// it when it replaces it or when the recording ends.
//
// Threads: `open_mic` runs on the recording thread at the start, and on the
// watchdog's worker when the loop opens the microphone again. The callbacks
// (`mic_data`, `mic_error`, `mic_tap`) run on the audio thread and touch
// nothing but the track (through its locks) and standard error. During a
// watchdog reopen two microphones may feed one track for a moment; the
// track's locks keep each block whole.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "meeting/track.h"
#include "platform/audio_input.h"
#include "platform/result.h"

namespace meeting {

namespace vpio {

// The system's voice-processing input (echo cancelling and gain control
// inside the capture). PulseAudio has none for a record-only stream: its
// echo canceller only acts on playback and capture that share one filter
// group, and its gain control changes the user's microphone volume for
// good. So `open` fails at once with a short cause and no Engine is ever
// made here; the cut's own echo canceller still removes the computer's
// sound.
struct Engine {};

platform::Result<Engine> open(const std::shared_ptr<Track>& track);

}  // namespace vpio

// The open microphone: a voice-processing engine or a plain input stream of
// the default device. Destroying it closes it; a stream is released, which
// stops it and waits for a callback that is running.
struct Mic {
  std::variant<vpio::Engine, platform::InputStream> source;
};

// Opens the microphone for `track`, trying voice processing first when
// `voice` is true. The error texts go to the page unchanged:
// "No microphone was found.", "The microphone gives {} sound, which isn't
// supported yet.", or the audio library's text. A microphone not found
// because the sound server could not be asked carries the server's reason
// as the error's `cause`, for the log.
platform::Result<Mic> open_mic(const std::shared_ptr<Track>& track, bool voice);

// The plain input stream for one sample type (int16_t, uint16_t or float),
// built with `mic_data` for that type and `mic_error`; not started.
template <class Sample>
platform::Result<platform::InputStream> mic_stream(const platform::InputDevice& device,
                                                   const platform::InputConfig& config,
                                                   std::shared_ptr<Track> track);

// A block of interleaved samples from the plain stream: converted to float
// (16-bit signed x → x / 32767, 16-bit unsigned x → x / 65535 × 2 − 1,
// floats as they are), averaged to mono over `channels`, pushed at `rate`.
void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const int16_t> block);
void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const uint16_t> block);
void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const float> block);

// A stream error: one line on standard error, nothing else. A stream that
// then delivers nothing more is reopened by the recording loop's watchdog.
void mic_error(const std::string& text);

// One buffer of the voice-processing tap: `frames` frames of float channel
// data (one pointer per channel), `stride` floats apart (0 counts as 1).
struct TapBuffer {
  uint32_t frames = 0;
  const float* const* float_channel_data = nullptr;
  uint32_t stride = 1;
};

// Channel 0 of a tap buffer, pushed at the tap's `rate`. Empty buffers and
// buffers without float data are ignored.
void mic_tap(Track& track, uint32_t rate, const TapBuffer& buffer);

}  // namespace meeting
