#pragma once
// The recording commands of the page, and the quit path.
//
// - meeting_start, meeting_stop and meeting_allowed run as tasks; their
//   joins, waits and probes run on the blocking workers and are awaited.
//   meeting_keep runs in the dispatcher.
// - stop_and_end runs on the caller's thread: the quit thread, which a
//   restart also uses to let the recorder drain first. It never exits by
//   itself; quit_after_stop ends the process after it.
//
// The Recorder lock is held for compare-and-take, store, take and the Keep
// send, never across a join, a wait or a request; a take makes its Busy mark
// under it (recorder.h).

#include <string>
#include <string_view>

#include "meeting/recorder.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace meeting {

inline constexpr platform::Duration START_WAIT = std::chrono::seconds(20);

// 36 bytes, each an ASCII hexadecimal digit of either case or a hyphen,
// wherever the hyphens are.
bool valid_id(std::string_view id);

// Starts recording meeting `id` with the session of `view`. Nothing when
// that meeting already records; a recording of another meeting is stopped
// and joined first. Errors: "Not a meeting.", "Sign in again, then try.",
// "The microphone didn't open.", the microphone's own text, or the text of
// a failed blocking task.
platform::Status meeting_start(const platform::ShellHandle& shell, const platform::PageView& view,
                               const std::string& id);

// Stops the live recording and returns once its thread has ended, after
// the final cut and the upload drain. Nothing when none is live.
platform::Status meeting_stop(const platform::ShellHandle& shell);

// Restarts the live recording's silence count. Nothing when none is live.
platform::Status meeting_keep(const platform::ShellHandle& shell);

// Whether the computer's sound can be captured: access (asked for when not
// yet given) and something to capture.
platform::Result<bool> meeting_allowed();

// The recording thread's first report: success, or its error text; "The
// microphone didn't open." when none comes within START_WAIT or the thread
// ended without one.
platform::Status wait_for_mic(StartReceiver started,
                              const platform::Clock& clock = platform::system_clock());

// Waits until the recording thread has ended.
void join_recording(RecordingThread& thread);

// The app's recording thread: a Sender2 for the meeting, the upload thread
// on it, and the recording loop on the machine's clock.
void record_thread(StartBundle bundle);

// The app's way to post a meeting's "end" action with `token` to the
// service (Recorder::post_end); the answer is ignored.
void post_end(const std::string& token, const std::string& id);

// Stops the live recording, waits for its thread (and so for every "audio"
// post), then posts "end" through Recorder::post_end with the main view's
// session token, empty when the window is gone. Nothing is sent when no
// recording is live.
void stop_and_end(const platform::ShellHandle& shell);

// The quit thread: stop_and_end, then waits until the recorder is no longer
// busy (Recorder::busy: another command's drain and answer; a recording that
// went live meanwhile is stopped and ended too). Then the application exits
// with status 0, or restarts when Recorder::restarting is set.
void quit_after_stop(const platform::ShellHandle& shell);

}  // namespace meeting
