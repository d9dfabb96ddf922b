// The computer's sound on PulseAudio: a record stream of the default sink's
// monitor as 32-bit float at 48 kHz, split into one vector per channel.
//
// The monitor carries everything played into the sink, this program's own
// sounds included. Leaving them out would take one monitor stream per
// other playing application, mixed again here; that is not done.
//
// The capture follows the default output. When the user switches output
// during a call (headphones plugged in), the server tells of the new
// default and the capture moves to that sink's monitor. When its stream
// ends without being asked to (the output went away, the server restarted),
// the error is told and the capture opens the current default output's
// monitor again, trying once a second while it cannot. It only ever records
// the monitor of an output, never a microphone, and its stream never moves
// by itself (DONT_MOVE, see pulse.h).
//
// A follower thread, started with the capture and joined when it stops,
// does the moving; the sound server's thread only hands it nudges.
//
// The deliveries keep to the wall clock, so that the track they feed stays
// on one timeline with the microphone's: the time during which no stream
// delivered (the server was down, the new output's monitor took a moment
// to deliver its first sound) is delivered as silence, before the first
// sound of the stream that takes over and, while none runs, at every retry.
// A stream that only stalled is left as it is: the track it feeds decides
// where what the server hands over afterwards goes (meeting/track.h).

#include "platform/system_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/channel.h"
#include "platform/log.h"
#include "platform/pulse/pulse.h"
#include "platform/pulse/server_info.h"

namespace platform {

namespace {

// How often a capture without a stream tries to open one again.
constexpr Duration RETRY = 1s;

struct Nudge {
  enum Kind : uint8_t { output_changed, stream_ended, quit } kind;
  uint64_t generation = 0;  // of the stream that ended
};

using SteadyTime = std::chrono::steady_clock::time_point;

// When the capture last handed the holder anything, sound or silence; none
// before its first sound. Its streams' deliveries (on the sound server's
// thread) and the follower (while no stream runs) take turns on it.
struct Timeline {
  std::mutex mutex;
  std::optional<SteadyTime> last;
};

// The frames at SYSTEM_AUDIO_RATE in `d`, rounded down; none when negative.
uint64_t frames_in(std::chrono::steady_clock::duration d) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (nanos <= 0) return 0;
  return static_cast<uint64_t>(nanos) / 1000 * SYSTEM_AUDIO_RATE / 1000000;
}

// Hands the holder `frames` frames of silence in `channels` channels, a
// second at most per delivery.
void deliver_silence(const SystemAudioHolder& holder, size_t channels, uint64_t frames) {
  if (channels == 0) return;
  while (frames > 0) {
    const auto part = static_cast<size_t>(std::min<uint64_t>(frames, SYSTEM_AUDIO_RATE));
    std::vector<std::vector<float>> silence(channels, std::vector<float>(part, 0.0f));
    holder->with([&](SystemAudioCallback& call) {
      if (call) call(silence);
    });
    frames -= part;
  }
}

}  // namespace

struct SystemAudioBackend {
  SystemAudioHolder holder;
  SystemAudioError on_error;
  pulse::SinkInfo first_sink;  // the default output when the capture was made
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  // The follower thread owns the fields below while it runs; start and stop
  // touch them only while it does not.
  pulse::RecordHandle record;  // while started; null while no stream runs
  std::string sink;            // whose monitor `record` records
  uint64_t generation = 0;     // of `record`
  std::optional<Sender<Nudge>> nudges;
  pulse::ServerWatchHandle watch;
  std::thread follower;
};

namespace {

// Splits each delivery into channels and hands them to the holder. It sits
// in its stream's request, so it lives exactly as long as the stream and no
// delivery can reach it once the stream is closed.
struct SplitChannels {
  SystemAudioHolder holder;
  std::shared_ptr<Timeline> timeline;
  mutable std::vector<std::vector<float>> channels;  // reused between deliveries
  mutable bool first = true;                         // no delivery of this stream yet

  void operator()(const void* data, size_t bytes) const {
    size_t count = channels.size();
    if (count == 0) return;
    const auto* samples = static_cast<const float*>(data);
    size_t frames = bytes / sizeof(float) / count;
    for (size_t c = 0; c < count; ++c) {
      channels[c].resize(frames);
      for (size_t f = 0; f < frames; ++f) channels[c][f] = samples[f * count + c];
    }
    // A stream that takes over from another starts with silence for the
    // time between the last delivery and the sound this block holds.
    uint64_t missing = 0;
    {
      SteadyTime now = std::chrono::steady_clock::now();
      std::lock_guard lock(timeline->mutex);
      if (first && timeline->last) {
        uint64_t since = frames_in(now - *timeline->last);
        missing = since > frames ? since - frames : 0;
      }
      timeline->last = now;
    }
    first = false;
    deliver_silence(holder, count, missing);
    holder->with([&](SystemAudioCallback& call) {
      if (call) call(channels);
    });
  }
};

// While no stream runs: silence for the time since the last delivery.
void fill_dead_time(const SystemAudioBackend& backend, size_t channels) {
  uint64_t missing = 0;
  {
    SteadyTime now = std::chrono::steady_clock::now();
    std::lock_guard lock(backend.timeline->mutex);
    if (!backend.timeline->last) return;  // nothing delivered yet: no timeline to keep
    missing = frames_in(now - *backend.timeline->last);
    backend.timeline->last = now;
  }
  deliver_silence(backend.holder, channels, missing);
}

// A corked record stream of `sink`'s monitor, numbered `generation`.
Result<pulse::RecordHandle> open_monitor(const SystemAudioBackend& backend,
                                         const pulse::SinkInfo& sink, const Sender<Nudge>& nudges,
                                         uint64_t generation) {
  pulse::RecordRequest request;
  request.source = sink.monitor_source;
  request.spec = pa_sample_spec{PA_SAMPLE_FLOAT32NE, SYSTEM_AUDIO_RATE, sink.spec.channels};
  request.channel_map = sink.channel_map;
  request.name = "Computer sound";
  request.data = SplitChannels{backend.holder, backend.timeline,
                               std::vector<std::vector<float>>(sink.spec.channels)};
  request.error = [on_error = backend.on_error, nudges, generation](const std::string& text) {
    if (on_error) on_error(text);
    nudges.send(Nudge{Nudge::stream_ended, generation});
  };
  return pulse::connect_record(std::move(request));
}

// Makes the stream record the current default output's monitor: moves to a
// new default, or opens one again when `dead`. Whether a stream runs
// afterwards. The new stream is opened before the old one is closed, and
// uncorked only after, so that the track never gets both at once.
bool follow_default(SystemAudioBackend& backend, bool dead) {
  auto server = pulse::server_info();
  if (!server || server->default_sink.empty()) return !dead;
  if (!dead && server->default_sink == backend.sink) return true;
  auto sink = pulse::sink_info(server->default_sink);
  if (!sink || sink->monitor_source.empty()) return !dead;
  auto record = open_monitor(backend, *sink, *backend.nudges, backend.generation + 1);
  if (!record) return !dead;
  ++backend.generation;
  backend.record = std::move(*record);  // the old stream is closed here
  backend.sink = sink->name;
  if (auto started = pulse::start_record(*backend.record); !started) {
    backend.record.reset();
    return false;
  }
  return true;
}

// The follower thread: waits for nudges (or, while no stream runs, for the
// next retry) until told to quit.
void follow(SystemAudioBackend* backend, Receiver<Nudge> nudges) {
  bool dead = false;
  for (;;) {
    auto got = dead ? nudges.recv_timeout(RETRY) : nudges.recv();
    if (got.status == RecvStatus::disconnected) return;
    if (got.ok()) {
      if (got.value->kind == Nudge::quit) return;
      if (got.value->kind == Nudge::stream_ended) {
        // The end of a stream that was already replaced is old news.
        if (got.value->generation != backend->generation) continue;
        dead = true;
        backend->record.reset();
      }
    }
    if (dead) fill_dead_time(*backend, backend->first_sink.spec.channels);
    // One request's time for the whole attempt: a server that answers one
    // question and then hangs must not hold the stop that joins this
    // thread for one limit per question.
    pulse::set_thread_deadline(std::chrono::steady_clock::now() + pulse::REQUEST_LIMIT);
    dead = !follow_default(*backend, dead);
    pulse::set_thread_deadline(std::nullopt);
  }
}

// Ends the follower, then the watch and the stream. Nothing is delivered
// afterwards.
void stop(SystemAudioBackend& backend) {
  if (!backend.follower.joinable()) return;
  backend.nudges->send(Nudge{Nudge::quit});
  backend.follower.join();
  backend.watch.reset();
  backend.record.reset();
  backend.nudges.reset();
}

}  // namespace

void SystemAudioRelease::operator()(SystemAudioBackend* capture) const {
  if (!capture) return;
  // The stream goes before the rest: its deliveries use the holder until it
  // is closed.
  stop(*capture);
  delete capture;
}

Result<SystemAudioCapture> create_system_audio(SystemAudioHolder holder,
                                               SystemAudioError on_error) {
  auto server = pulse::server_info();
  if (!server) return server.error();
  if (server->default_sink.empty()) return error("no output device");
  auto sink = pulse::sink_info(server->default_sink);
  if (!sink) return sink.error();
  if (sink->monitor_source.empty()) return error("the output device has no monitor");
  auto* capture = new SystemAudioBackend;
  capture->holder = std::move(holder);
  capture->on_error = std::move(on_error);
  capture->first_sink = *sink;
  return SystemAudioCapture(capture);
}

Status start_system_audio(SystemAudioCapture& capture) {
  SystemAudioBackend* backend = capture.backend();
  if (backend->follower.joinable()) return {};
  auto [sender, receiver] = channel<Nudge>();
  // Watching before the stream opens, so that no switch in between is missed.
  backend->watch = pulse::watch_server([sender] { sender.send(Nudge{Nudge::output_changed}); });
  auto record = open_monitor(*backend, backend->first_sink, sender, backend->generation + 1);
  Status started = record ? pulse::start_record(**record) : Status(record.error());
  if (!started) {
    backend->watch.reset();
    return started;
  }
  ++backend->generation;
  backend->record = std::move(*record);
  backend->sink = backend->first_sink.name;
  backend->nudges = sender;
  try {
    backend->follower = std::thread(follow, backend, std::move(receiver));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return {};
}

void stop_system_audio(SystemAudioCapture& capture) {
  stop(*capture.backend());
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
