// AudioDeviceInput on PulseAudio: the server's default source is the default
// input device, and its own sample spec is the default configuration.

#include "platform/audio_input.h"

#include <optional>

#include "platform/pulse/pulse.h"
#include "platform/pulse/server_info.h"

namespace platform {

struct InputStreamBackend {
  pulse::RecordHandle record;
  size_t sample_size = 1;
};

void InputStreamRelease::operator()(InputStreamBackend* stream) const {
  delete stream;
}

namespace {

// How the server's formats reach the recorder. The server converts on
// request, so a format is named by what the device gives and delivered in
// this machine's byte order: 24-bit samples arrive widened to 32-bit
// integers, and A-law and µ-law decoded to 16-bit integers.
std::optional<SampleFormat> format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    default:
      return std::nullopt;
  }
}

std::optional<pa_sample_format_t> server_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<InputDevice> default_input_device() {
  auto server = pulse::server_info();
  if (!server || server->default_source.empty()) return std::nullopt;
  auto source = pulse::source_info(server->default_source);
  // With no microphone the server makes an output's monitor the default
  // source; recording that would put the speakers into the "you" track.
  if (!source || source->is_monitor) return std::nullopt;
  return InputDevice{source->name, source->description};
}

Result<InputConfig> default_input_config(const InputDevice& device) {
  auto source = pulse::source_info(device.id);
  if (!source) return source.error();
  auto format = format_of(source->spec.format);
  if (!format) {
    return error(std::string("the sound server reports an unknown sample format: ") +
                 pa_sample_format_to_string(source->spec.format));
  }
  return InputConfig{source->spec.channels, source->spec.rate, *format};
}

Result<InputStream> build_input_stream(const InputDevice& device, const InputConfig& config,
                                       InputData data, InputError error_cb) {
  auto format = server_format(config.format);
  if (!format) {
    return error("the sound server cannot deliver " +
                 std::string(sample_format_name(config.format)) + " samples");
  }
  pulse::RecordRequest request;
  request.source = device.id;
  request.spec = pa_sample_spec{*format, config.rate, static_cast<uint8_t>(config.channels)};
  if (!pa_sample_spec_valid(&request.spec)) return error(pa_strerror(PA_ERR_INVALID));
  // The device's own channel map, so that the server passes the channels
  // through instead of remixing them.
  if (auto source = pulse::source_info(device.id);
      source && source->channel_map.channels == config.channels) {
    request.channel_map = source->channel_map;
  }
  request.name = "Microphone";
  auto stream = std::make_unique<InputStreamBackend>();
  stream->sample_size = sample_format_size(config.format);
  size_t sample_size = stream->sample_size;
  request.data = [data = std::move(data), sample_size](const void* block, size_t bytes) {
    if (data) data(block, bytes / sample_size);
  };
  request.error = std::move(error_cb);
  auto record = pulse::connect_record(std::move(request));
  if (!record) return record.error();
  stream->record = std::move(*record);
  return InputStream(stream.release());
}

Status start_input_stream(InputStream& stream) {
  return pulse::start_record(*stream.backend()->record);
}

}  // namespace platform
