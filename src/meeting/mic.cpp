/*
 * Opens the microphone for a recording and feeds its sound into a Track. open_mic first tries
 * voice processing through vpio::open when asked, which here always fails, so it falls back to the
 * default input device. It builds a stream in that device's sample format, starts it, and returns
 * it inside a Mic. On each delivery, the stream's callback converts the samples to float, passes
 * them through mono with the channel count, and pushes them at the device's rate.
 */
#include "meeting/mic.h"

#include <utility>
#include <vector>

#include "platform/log.h"

namespace meeting {

using platform::InputConfig;
using platform::InputDevice;
using platform::InputStream;
using platform::Result;
using platform::SampleFormat;

namespace vpio {

// Always an error, so open_mic with `voice` set logs this text and goes on with the raw
// microphone.
Result<Engine> open(const std::shared_ptr<Track>&) {
  return platform::error("no voice processing for a recording stream on PulseAudio");
}

}  // namespace vpio

namespace {

void push_mono(Track& track, uint16_t channels, uint32_t rate, std::span<const float> samples) {
  track.push_at(mono(samples, channels), rate);
}

}  // namespace

void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const int16_t> block) {
  std::vector<float> samples(block.size());
  // Dividing by 32767 maps 32767 to 1.0 and 16384 to about 0.5.
  for (size_t i = 0; i < block.size(); ++i) samples[i] = static_cast<float>(block[i]) / 32767.0f;
  push_mono(track, channels, rate, samples);
}

void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const uint16_t> block) {
  std::vector<float> samples(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    // Maps 0 to -1.0, 65535 to 1.0 and 32768 to about 0.0000153.
    samples[i] = (static_cast<float>(block[i]) / 65535.0f) * 2.0f - 1.0f;
  }
  push_mono(track, channels, rate, samples);
}

void mic_data(Track& track, uint16_t channels, uint32_t rate, std::span<const float> block) {
  push_mono(track, channels, rate, block);
}

void mic_error(const std::string& text) {
  platform::log_line("meeting", "microphone: " + text);
}

void mic_tap(Track& track, uint32_t rate, const TapBuffer& buffer) {
  // A delivery with no frames or no first channel pushes nothing.
  if (buffer.frames == 0 || !buffer.float_channel_data || !buffer.float_channel_data[0]) return;
  const float* first = buffer.float_channel_data[0];
  // A stride of 0 counts as 1. With stride 2 and 3 frames, the floats at 0, 2 and 4 are taken.
  uint32_t stride = buffer.stride == 0 ? 1 : buffer.stride;
  if (stride == 1) {
    track.push_at(std::span<const float>(first, buffer.frames), rate);
    return;
  }
  // Interleaved: every stride-th float, starting with the first.
  std::vector<float> channel0(buffer.frames);
  for (size_t f = 0; f < buffer.frames; ++f) channel0[f] = first[f * stride];
  track.push_at(channel0, rate);
}

template <class Sample>
Result<InputStream> mic_stream(const InputDevice& device, const InputConfig& config,
                               std::shared_ptr<Track> track) {
  // Copied now, so the callback never reads `config` after this returns.
  uint16_t channels = config.channels;
  uint32_t rate = config.rate;
  return platform::build_input_stream(
      device, config,
      [track = std::move(track), channels, rate](const void* samples, size_t count) {
        mic_data(*track, channels, rate,
                 std::span<const Sample>(static_cast<const Sample*>(samples), count));
      },
      mic_error);
}

template Result<InputStream> mic_stream<int16_t>(const InputDevice&, const InputConfig&,
                                                 std::shared_ptr<Track>);
template Result<InputStream> mic_stream<uint16_t>(const InputDevice&, const InputConfig&,
                                                  std::shared_ptr<Track>);
template Result<InputStream> mic_stream<float>(const InputDevice&, const InputConfig&,
                                               std::shared_ptr<Track>);

Result<Mic> open_mic(const std::shared_ptr<Track>& track, bool voice) {
  if (voice) {
    auto engine = vpio::open(track);
    if (engine) return Mic{std::move(*engine)};
    platform::log_line("meeting", "voice processing would not start (" + engine.error().message +
                                      "): the raw microphone instead");
  }
  auto device = platform::default_input_device();
  // The page is told what the user can act on; the log gets the server's
  // reason (a time-out is no missing microphone).
  if (!device) {
    // The first text goes to the page and the second to the log.
    return platform::Error{
        "No microphone was found.",
        "the sound server could not be asked for the microphone (" + device.error().message + ")"};
  }
  // The query answered, but there is no default input device.
  if (!*device) return platform::error("No microphone was found.");
  const InputDevice& found = **device;
  auto config = platform::default_input_config(found);
  if (!config) return config.error();

  Result<InputStream> stream = platform::error("");
  switch (config->format) {
    case SampleFormat::I16:
      stream = mic_stream<int16_t>(found, *config, track);
      break;
    case SampleFormat::U16:
      stream = mic_stream<uint16_t>(found, *config, track);
      break;
    case SampleFormat::F32:
      stream = mic_stream<float>(found, *config, track);
      break;
    default:
      return platform::error("The microphone gives " +
                             std::string(platform::sample_format_name(config->format)) +
                             " sound, which isn't supported yet.");
  }
  if (!stream) return stream.error();
  // A stream that will not start is released here, when it goes out of scope.
  if (auto started = platform::start_input_stream(*stream); !started) return started.error();
  return Mic{std::move(*stream)};
}

}  // namespace meeting
