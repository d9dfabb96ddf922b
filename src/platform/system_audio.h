#pragma once
// Capture of what the computer plays (`SystemAudioCapture`): one 32-bit
// float vector per channel at 48,000 Hz for every delivery.
//
// One header, two implementations chosen at link time: PulseAudio
// (platform/pulse) and the test double (platform/fake). Functions marked
// "backend" are defined there.
//
// On PulseAudio the capture records the default output's monitor, which
// carries everything played there, this program's own sounds included. It
// follows the default output when the user switches it, and opens the
// monitor again when its stream ended (the server restarted); the error is
// still told through `on_error`. The time during which no stream delivered
// is then delivered as silence, so that the deliveries keep to the wall
// clock.
//
// Threads: create, start, stop and release from any one thread. Deliveries
// and errors come on the backend's audio thread (the silence for a time
// without a stream, on PulseAudio, also on its follower thread); a delivery
// holds the holder's lock for the whole call, so two never overlap.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/locked.h"
#include "platform/result.h"

namespace platform {

inline constexpr uint32_t SYSTEM_AUDIO_RATE = 48000;

using SystemAudioCallback = std::function<void(const std::vector<std::vector<float>>& channels)>;
// The callback behind its own mutex; the capture keeps one reference.
using SystemAudioHolder = std::shared_ptr<Locked<SystemAudioCallback>>;
// A stream error while capturing (the output device went away, the server
// stopped). Nothing is delivered after one.
using SystemAudioError = std::function<void(const std::string& text)>;

struct SystemAudioBackend;  // backend
struct SystemAudioRelease {
  void operator()(SystemAudioBackend* capture) const;  // backend: stops and frees
};

// Destroying it releases the capture and its reference to the holder.
class SystemAudioCapture {
 public:
  explicit SystemAudioCapture(SystemAudioBackend* backend) : backend_(backend) {}
  SystemAudioBackend* backend() const { return backend_.get(); }

 private:
  std::unique_ptr<SystemAudioBackend, SystemAudioRelease> backend_;
};

// Finds the output to capture. Fails when there is no sound server or no
// output device to capture.
Result<SystemAudioCapture> create_system_audio(SystemAudioHolder holder,
                                               SystemAudioError on_error);  // backend
// Starts delivering; an error value with the library's text otherwise.
Status start_system_audio(SystemAudioCapture& capture);  // backend
// Stops delivering. Idempotent.
void stop_system_audio(SystemAudioCapture& capture);  // backend

// Whether this program may capture the computer's sound at all, and asking
// the user for it. Desktops without such a permission answer true.
bool capture_access_preflight();  // backend
bool capture_access_request();    // backend
// Whether there is something to capture now: the sound server answers and
// has a default output with a monitor.
bool capture_content_available();  // backend

}  // namespace platform
