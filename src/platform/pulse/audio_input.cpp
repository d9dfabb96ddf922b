// AudioDeviceInput on PulseAudio: the server's default source is the default
// input device. Its default configuration is the source's own channel count
// and rate, in 32-bit float: the server converts every device format, and
// float is what it mixes in, so that is the natural format of a client.

#include "platform/audio_input.h"

#include <optional>
#include <string>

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

// Whether the server knows the source's format. It converts for its clients
// whatever the device gives, so a microphone of 24- or 32-bit samples (or
// A-law, or unsigned bytes) records as well as any other.
bool known_format(pa_sample_format_t format) {
  return pa_sample_format_valid(static_cast<unsigned>(format)) != 0;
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

Result<std::optional<InputDevice>> default_input_device() {
  auto server = pulse::server_info();
  if (!server) return server.error();
  if (server->default_source.empty()) return std::optional<InputDevice>();
  auto source = pulse::source_info(server->default_source);
  // A default that went away between the two questions is no device; any
  // other failure is the server's.
  if (!source && source.error().message != pa_strerror(PA_ERR_NOENTITY)) return source.error();
  // With no microphone the server makes an output's monitor the default
  // source; recording that would put the speakers into the "you" track.
  if (!source || source->is_monitor) return std::optional<InputDevice>();
  return std::optional<InputDevice>(InputDevice{source->name, source->description});
}

Result<InputConfig> default_input_config(const InputDevice& device) {
  auto source = pulse::source_info(device.id);
  if (!source) return source.error();
  if (!known_format(source->spec.format)) {
    return error("the sound server reports an unknown sample format (" +
                 std::to_string(static_cast<int>(source->spec.format)) + ")");
  }
  return InputConfig{source->spec.channels, source->spec.rate, SampleFormat::F32};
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

InputTimeLimit::InputTimeLimit(Duration limit) : outer_(pulse::thread_deadline()) {
  auto end = std::chrono::steady_clock::now() + limit;
  pulse::set_thread_deadline(outer_ ? std::min(*outer_, end) : end);
}

InputTimeLimit::~InputTimeLimit() {
  pulse::set_thread_deadline(outer_);
}

}  // namespace platform
