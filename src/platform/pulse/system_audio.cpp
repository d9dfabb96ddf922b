// The computer's sound on PulseAudio: a record stream of the default sink's
// monitor as 32-bit float at 48 kHz, split into one vector per channel.
//
// The monitor carries everything played into the sink, this program's own
// sounds included. Leaving them out would take one monitor stream per
// other playing application, mixed again here; that is not done.

#include "platform/system_audio.h"

#include "platform/pulse/pulse.h"
#include "platform/pulse/server_info.h"

namespace platform {

struct SystemAudioBackend {
  SystemAudioHolder holder;
  SystemAudioError on_error;
  pulse::SinkInfo sink;
  pulse::RecordHandle record;  // while started
  // Reused between deliveries so that the audio thread does not allocate
  // once the sizes have settled.
  std::vector<std::vector<float>> channels;
};

void SystemAudioRelease::operator()(SystemAudioBackend* capture) const {
  delete capture;
}

namespace {

struct SplitChannels {
  SystemAudioBackend* capture;
  void operator()(const void* data, size_t bytes) const {
    auto& channels = capture->channels;
    size_t count = channels.size();
    if (count == 0) return;
    const auto* samples = static_cast<const float*>(data);
    size_t frames = bytes / sizeof(float) / count;
    for (size_t c = 0; c < count; ++c) {
      channels[c].resize(frames);
      for (size_t f = 0; f < frames; ++f) channels[c][f] = samples[f * count + c];
    }
    capture->holder->with([&](SystemAudioCallback& call) {
      if (call) call(channels);
    });
  }
};

}  // namespace

Result<SystemAudioCapture> create_system_audio(SystemAudioHolder holder,
                                               SystemAudioError on_error) {
  auto server = pulse::server_info();
  if (!server) return server.error();
  if (server->default_sink.empty()) return error("no output device");
  auto sink = pulse::sink_info(server->default_sink);
  if (!sink) return sink.error();
  if (sink->monitor_source.empty()) return error("the output device has no monitor");
  auto* capture = new SystemAudioBackend{std::move(holder), std::move(on_error), *sink, {}, {}};
  return SystemAudioCapture(capture);
}

Status start_system_audio(SystemAudioCapture& capture) {
  SystemAudioBackend* backend = capture.backend();
  if (backend->record) return {};
  pulse::RecordRequest request;
  request.source = backend->sink.monitor_source;
  request.spec =
      pa_sample_spec{PA_SAMPLE_FLOAT32NE, SYSTEM_AUDIO_RATE, backend->sink.spec.channels};
  request.channel_map = backend->sink.channel_map;
  request.name = "Computer sound";
  backend->channels.assign(backend->sink.spec.channels, {});
  request.data = SplitChannels{backend};
  request.error = [backend](const std::string& text) {
    if (backend->on_error) backend->on_error(text);
  };
  auto record = pulse::connect_record(std::move(request));
  if (!record) return record.error();
  if (auto started = pulse::start_record(**record); !started) return started;
  backend->record = std::move(*record);
  return {};
}

void stop_system_audio(SystemAudioCapture& capture) {
  capture.backend()->record.reset();
}

bool capture_access_preflight() {
  return true;
}
bool capture_access_request() {
  return true;
}

bool capture_content_available() {
  auto server = pulse::server_info();
  if (!server || server->default_sink.empty()) return false;
  auto sink = pulse::sink_info(server->default_sink);
  return sink && !sink->monitor_source.empty();
}

}  // namespace platform
