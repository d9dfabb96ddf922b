#pragma once
// The computer's sound of a recording: it feeds the "others" track, which
// the cut also uses as the reference for cancelling the other participants'
// echo out of the microphone.
//
// The recording loop starts the capture once, right after the microphone
// opened, and stops it at the end. The capture is optional: when it cannot
// start, the recording goes on with the microphone alone, and it is not
// retried. On Linux the track includes this program's own sounds.
//
// Stopping is `platform::stop_system_audio`; its outcome does not matter.
//
// Threads: start and stop on the recording thread. `system_data` runs on the
// capture's audio thread under the holder's lock, so two calls never
// overlap; it touches only the track.

#include <memory>
#include <optional>
#include <vector>

#include "meeting/track.h"
#include "platform/system_audio.h"

namespace meeting {

// Starts capturing into `others`. None when the capture does not run; the
// reason is on standard error ("[meeting] computer sound: ...").
std::optional<platform::SystemAudioCapture> system_capture(const std::shared_ptr<Track>& others);

// One delivery, one vector per channel: mixed down to one channel (each
// sample the average of the channels long enough to have it) and pushed as
// 48,000 Hz. No channels, or only empty ones, push nothing.
void system_data(Track& others, const std::vector<std::vector<float>>& channels);

// Whether there is something to capture: the sound server answers and has
// a default output with a monitor. Blocking; run it on the blocking workers.
bool probe_capture();

}  // namespace meeting
