#pragma once
// The recording loop: the body of one recording thread.
//
// It opens the microphone and the computer's sound, tells the waiting
// meeting_start whether the recording started, starts the upload thread and
// then runs passes of about 50 ms until the recording ends: each pass
// handles a command, watches the microphone, notices sound and long
// silence, cuts both tracks every 15 s, ends the recording by itself after
// long silence or four hours, and sends the page a "zarvomeeting" event
// with two meters and a warning. At the end it closes the sources, makes a
// final cut, sends the end marker and waits for the upload thread's drain.
//
// Threads: everything here runs on the recording thread, except the
// microphone watchdog's reopen, which runs on a worker of its own (see
// `Reopen`) and touches only the "you" track and the new microphone. The
// audio callbacks only append to the tracks; the loop reads their levels
// without a lock. The offline flag is written by the upload thread only.
// `Recorder` is locked here only at an automatic end, after the upload
// thread was joined, for one take.
//
// Time comes from the clock given to `record`, so the 15-s, 1,200 + 60-s
// and 4-h rules run on a FakeClock in tests. The passes themselves are
// plain functions (`open_recording`, `begin`, `pass`, `close_recording`,
// `end_by_itself`) so that tests drive them step by step.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "meeting/cut.h"
#include "meeting/mic.h"
#include "meeting/recorder.h"
#include "meeting/track.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/shell.h"
#include "platform/system_audio.h"

namespace meeting {

using namespace std::chrono_literals;

inline constexpr platform::Duration COMMAND_WAIT = 50ms;
inline constexpr platform::Duration MIC_GRACE = 2s;    // strictly more than
inline constexpr platform::Duration MIC_SILENCE = 2s;  // strictly more than
inline constexpr float SOUND_THRESHOLD = 0.006f;       // strictly above
// Whole elapsed seconds, reached at exactly that many.
inline constexpr int64_t CUT_SECONDS = 15;
inline constexpr int64_t SILENCE_SECONDS = 1200;
inline constexpr int64_t WARNING_SECONDS = 60;
inline constexpr int64_t LIMIT_SECONDS = 14400;
inline constexpr float PEAK_DECAY = 0.9988f;
inline constexpr float PEAK_FLOOR = 0.00625f;
// The watchdog's whole attempt at opening the microphone again: one
// request's worth of the sound server's time.
inline constexpr platform::Duration REOPEN_LIMIT = 5s;
// A pass that begins this long after the last one ended finds the app's
// own threads were held up (a busy machine, a paused process): the sound
// server kept what the microphone gave meanwhile, and the silence the
// watchdog sees is no silent microphone, so it starts its watch again.
inline constexpr platform::Duration LOOP_HELD_UP = 1s;
// A late pass restarts the watchdog's watch at most this often, so that a
// loop held up again and again still reopens a microphone that is dead.
inline constexpr platform::Duration WATCH_RESTART_EVERY = 10s;
// How long a due cut is put off, pass after pass, while a track is behind
// its usual lag: held-back sound coming in (track.h), or a source whose
// callbacks are held up. Then a track still catching up is cut where it
// stands and keeps what comes; one that stands still gets silence.
inline constexpr platform::Duration CUT_WAIT = 5s;
// How long the end waits for sound made before the stop that is still on
// its way before what is missing becomes silence; and how often it looks.
inline constexpr platform::Duration LATE_SOUND_WAIT = 1s;
inline constexpr platform::Duration LATE_SOUND_STEP = 10ms;

using OfflineFlag = std::shared_ptr<std::atomic<bool>>;

// The upload thread's body, given the pieces channel and the offline flag.
// It returns once its queue is done after the end marker.
using Uploader = std::function<void(PieceReceiver pieces, OfflineFlag offline)>;

// The microphone watchdog's reopen, running on a worker of its own: the
// sound server may take up to REOPEN_LIMIT to answer (or not answer), and
// the passes must go on meanwhile. The worker fills the track's gap once
// the attempt is over and hands the new microphone (or the reason there is
// none) to the loop, which takes it at its next pass. Destroying it waits
// for the worker.
struct Reopen {
  platform::Receiver<platform::Result<Mic>> done;
  std::thread worker;

  Reopen(platform::Receiver<platform::Result<Mic>> done_, std::thread worker_)
      : done(std::move(done_)), worker(std::move(worker_)) {}
  Reopen(Reopen&&) = default;
  Reopen& operator=(Reopen&& other) noexcept {
    if (this != &other) {
      if (worker.joinable()) worker.join();
      done = std::move(other.done);
      worker = std::move(other.worker);
    }
    return *this;
  }
  Reopen(const Reopen&) = delete;
  Reopen& operator=(const Reopen&) = delete;
  ~Reopen() {
    if (worker.joinable()) worker.join();
  }
};

// What the recording thread holds while the loop runs.
struct Recording {
  platform::ShellHandle shell;
  platform::Clock clock;
  std::shared_ptr<Track> you, others;
  std::optional<Mic> mic;
  std::optional<platform::SystemAudioCapture> capture{};  // none: no computer sound
  OfflineFlag offline{};
  PieceSender pieces{nullptr};
  std::unique_ptr<Aec> aec{};
  platform::Instant mic_opened{};  // when opened, then when the watchdog last acted
  std::optional<Reopen> reopen{};  // while the watchdog opens the microphone again
  platform::Instant start{}, last_cut{}, last_sound{};
  platform::Instant last_pass{};               // when the last pass (or `begin`) ended
  platform::Instant watch_restarted{};         // when a late pass last restarted the watch
  std::optional<platform::Instant> cut_due{};  // since when a cut is put off
  std::optional<platform::Instant> silence_start{};
  // Where both tracks end: the moment the stop was given, or when a pass
  // ended the recording by itself or found its commands gone.
  std::optional<platform::Instant> ended{};
  float peak = PEAK_FLOOR;
};

// Start steps 1-5: the tracks, the microphone (voice processing asked for),
// the computer's sound, and the report on `started`. None when the
// microphone did not open; its error text went on `started` then.
std::optional<Recording> open_recording(const platform::ShellHandle& shell, platform::Clock clock,
                                        const StartSender& started);

// Start step 7, once the upload thread has the other ends: the times, a
// fresh echo canceller and meter peak.
void begin(Recording& r, PieceSender pieces, OfflineFlag offline);

enum class PassEnd { go_on, commanded, automatic };

// One pass after the command wait, steps 1-9 in order: `command` is what
// the wait gave. Tells the page the levels unless the recording ends.
PassEnd pass(Recording& r, const platform::Received<Command>& command);

// End steps 1-4: waits (up to LATE_SOUND_WAIT) for the sound made before
// the end that is still on its way, closes the microphone, stops the
// computer's sound, ends both tracks exactly where the recording ended
// (`ended`, or now), makes the final cut and sends the end marker. The
// pieces sender stays open until the caller has joined the upload thread.
void close_recording(Recording& r);

// End step 6 of an automatic end: takes this thread's `Live` out of
// `Recorder`, then tells the page "stopped". A `Live` of another recording
// thread (stored by a later meeting_start) is left alone.
void end_by_itself(const platform::ShellHandle& shell,
                   std::thread::id self = std::this_thread::get_id());

// The whole recording thread: start, loop, end.
void record(const platform::ShellHandle& shell, Uploader upload, CmdReceiver commands,
            StartSender started, platform::Clock clock);

// Dispatches a "zarvomeeting" event with `detail` on the main window's
// page; nothing when there is no main window.
void tell(const platform::ShellHandle& shell, const platform::Json& detail);

// Step 7: the first that applies of "others" (no computer sound), "offline"
// and "still"; null otherwise.
platform::Json warning(bool capture_runs, bool offline, bool still);

// Step 8: the two meters from 0 to 1, updating the "you" peak follower.
struct Meters {
  float you = 0, others = 0;
};
Meters meters(float& peak, float you_level, float others_level);

// The microphone watchdog's fill: the gap is noted as a shortfall where
// the track stands (track.h), and `last_push` restamped to `now`. It
// becomes silence of its size once the new microphone's sound shows it
// lost; sound the old stream still hands over makes it up instead, and a
// cut that finds it still open after its wait fills it.
void fill_gap(Track& you, platform::Instant now);

}  // namespace meeting
