#include "meeting/record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "meeting/computer_sound.h"
#include "platform/log.h"

namespace meeting {

namespace {

using platform::Duration;
using platform::Instant;

// The 15-, 60-, 1,200- and 14,400-s limits compare whole elapsed seconds:
// 15.0 s counts, 14.9 s does not.
int64_t whole_seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whole seconds plus nanoseconds divided by 1e9.
double seconds_of(Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Watchdog steps 1-3: the gap so far goes to the log, and the reopen to a
// worker. The whole attempt has one time limit, so that a server that
// answers one question and then hangs cannot hold it (nor the stop that
// waits for it) for one limit per question. Whether it opened or not, the
// gap is then noted on the track (`fill_gap`), so that later pieces stay at
// their place in the meeting; that is done once the attempt is over rather
// than before it, so that the old stream's sound, if the app's threads
// were only held up, can still make it up.
void start_reopen(Recording& r) {
  Duration gap = r.you->idle();
  char text[96];
  std::snprintf(text, sizeof text, "microphone sent nothing for %.1fs: opening it again, raw",
                static_cast<double>(static_cast<float>(seconds_of(gap))));
  platform::log_line("meeting", text);
  auto [tx, rx] = platform::channel<platform::Result<Mic>>();
  std::thread worker =
      platform::start_thread(r.clock, [you = r.you, clock = r.clock, tx = std::move(tx)] {
        platform::Result<Mic> fresh = [&] {
          platform::InputTimeLimit limit(REOPEN_LIMIT);
          return open_mic(you, false);
        }();
        fill_gap(*you, clock.now());
        // A loop that is gone drops the new microphone, which closes it.
        (void)tx.send(std::move(fresh));
      });
  r.reopen.emplace(std::move(rx), std::move(worker));
}

// Watchdog steps 3-5 once the worker has answered: the new microphone
// replaces the old one, or the old one stays and the log says why.
void finish_reopen(Recording& r, platform::Received<platform::Result<Mic>> answer) {
  r.reopen.reset();  // the worker has ended or is about to
  if (answer.ok() && *answer.value) {
    r.mic.reset();  // close the old one before keeping the new one
    r.mic = std::move(**answer.value);
  } else if (answer.ok()) {
    // The cause rather than the page's sentence: "No microphone was found."
    // would hide a sound server that did not answer.
    const platform::Error& e = answer.value->error();
    platform::log_line(
        "meeting", "microphone would not open again: " + (e.cause.empty() ? e.message : e.cause));
  }
  r.mic_opened = r.clock.now();
}

// Waits on the recording's clock, up to LATE_SOUND_WAIT, until each
// running source's track holds its sound up to `end`. Sound held back by a
// busy machine or a paused process comes in a burst, well within the wait;
// a source that hands over nothing lets it run out. A microphone the
// watchdog is opening again has nothing on its way: its gap is the
// reopen's (`fill_gap`), and the end fills what is left of it.
void await_late_sound(const Recording& r, Instant end) {
  const Instant until = r.clock.now() + LATE_SOUND_WAIT;
  for (;;) {
    const bool you = r.reopen || r.you->behind(end) == Duration::zero();
    if (you && (!r.capture || r.others->behind(end) == Duration::zero())) return;
    if (r.clock.now() >= until) return;
    r.clock.sleep(LATE_SOUND_STEP);
  }
}

uint64_t appended(const Track& track) {
  return track.wall.with([](const Track::WallTime& w) { return w.appended; });
}

// Step 4 once the cut is due: true once it was made. While a running
// source's track is behind its usual lag the cut is put off to a later
// pass, up to CUT_WAIT, so that neither the meters nor the commands wait
// for it. Then what a source that stands still misses becomes silence,
// and both tracks are cut at one place: where the one further behind
// stands, the other keeping what lies beyond for the next piece.
bool cut_when_ready(Recording& r, Instant now) {
  if (!r.cut_due) r.cut_due = now;
  // A microphone the watchdog is opening again has nothing on its way: its
  // gap is the reopen's (`fill_gap`).
  const bool you_behind = !r.reopen && r.you->lagging(now) > WALL_LAG;
  const bool others_behind = r.capture && r.others->lagging(now) > WALL_LAG;
  if ((you_behind || others_behind) && now - *r.cut_due < CUT_WAIT) return false;
  if (!r.you->catching_up(now)) r.you->keep_up(now, WALL_LAG);
  uint64_t upto = appended(*r.you);
  if (r.capture) {
    if (!r.others->catching_up(now)) r.others->keep_up(now, WALL_LAG);
    upto = std::min(upto, appended(*r.others));
  }
  cut(*r.you, *r.others, *r.aec, r.pieces, upto);
  r.cut_due.reset();
  return true;
}

}  // namespace

void fill_gap(Track& you, Instant now) {
  you.note_gap(now);
  you.last_push.with([&](Instant& last) { last = now; });
}

std::optional<Recording> open_recording(const platform::ShellHandle& shell, platform::Clock clock,
                                        const StartSender& started) {
  auto you = Track::create("you", clock);
  auto mic = open_mic(you, true);
  if (!mic) {
    (void)started.send(mic.error());
    return std::nullopt;
  }
  Recording r{shell, clock, std::move(you), nullptr, std::move(*mic)};
  r.mic_opened = clock.now();
  r.you->starts_at(r.mic_opened);
  // One time zero for both tracks: their pieces share one timeline.
  r.others = Track::create("others", clock, r.you->origin);
  const Instant others_start = clock.now();
  r.capture = system_capture(r.others);
  r.others->starts_at(others_start);
  // A meeting_start that gave up waiting is gone: nobody to tell.
  (void)started.send(StartResult{});
  return r;
}

void begin(Recording& r, PieceSender pieces, OfflineFlag offline) {
  r.pieces = std::move(pieces);
  r.offline = std::move(offline);
  Instant now = r.clock.now();
  r.start = r.last_cut = r.last_sound = r.last_pass = now;
  r.watch_restarted = now - WATCH_RESTART_EVERY;
  r.cut_due.reset();
  r.silence_start.reset();
  r.aec = std::make_unique<Aec>();
  r.peak = PEAK_FLOOR;
}

PassEnd pass(Recording& r, const platform::Received<Command>& command) {
  // An end without a moment of its own (a limit, a channel without
  // senders) is where this pass is.
  auto end_as = [&r](PassEnd how) {
    r.ended = r.clock.now();
    return how;
  };
  // 1. The command: Keep restarts the silence count; Stop and anything else
  //    end the recording at the moment they were given, however late this
  //    pass comes, so that nothing said after the stop is kept. A moment
  //    ahead of this pass's clock ends it now: a track cannot end where it
  //    has not been yet. A channel without senders ends it now.
  if (command.status == platform::RecvStatus::disconnected) return end_as(PassEnd::commanded);
  if (command.ok() && command.value->what != Cmd::Keep) {
    r.ended = std::min(command.value->at, r.clock.now());
    return PassEnd::commanded;
  }
  if (command.ok()) {
    r.last_sound = r.clock.now();
    r.silence_start.reset();
  }

  // 2. The microphone watchdog. Its reopen runs on a worker, so that a
  //    sound server that is stuck holds up neither the meters nor the
  //    commands; a pass only looks whether the worker has answered.
  //    A pass that comes late finds the app's own threads were held up:
  //    the microphone's sound of that time is still to come, so the watch
  //    starts again rather than reopen a microphone that was not silent.
  //    Only now and then, though: a loop that is held up pass after pass
  //    must still reopen a microphone that is dead.
  if (const Instant now = r.clock.now();
      now - r.last_pass > LOOP_HELD_UP && now - r.watch_restarted >= WATCH_RESTART_EVERY) {
    r.mic_opened = r.watch_restarted = now;
  }
  if (r.reopen) {
    auto answer = r.reopen->done.try_recv();
    if (answer.status != platform::RecvStatus::timeout) finish_reopen(r, std::move(answer));
  } else if (r.clock.now() - r.mic_opened > MIC_GRACE && r.you->idle() > MIC_SILENCE) {
    start_reopen(r);
  }

  // 3. Sound on either track.
  float you_level = r.you->level.load(std::memory_order_relaxed);
  float others_level = r.others->level.load(std::memory_order_relaxed);
  if (you_level > SOUND_THRESHOLD || others_level > SOUND_THRESHOLD) {
    r.last_sound = r.clock.now();
    r.silence_start.reset();
  }

  // 4. The cut, of both tracks at one place: sound still on its way is
  //    waited for over the next passes; what a source still misses after
  //    that is made up for with silence, so that the two pieces cover the
  //    same time.
  if (r.cut_due || whole_seconds(r.clock.now() - r.last_cut) >= CUT_SECONDS) {
    if (cut_when_ready(r, r.clock.now())) r.last_cut = r.clock.now();
  }

  // 5. Long silence: the warning first, the end 60 s later.
  if (!r.silence_start && whole_seconds(r.clock.now() - r.last_sound) >= SILENCE_SECONDS) {
    r.silence_start = r.clock.now();
  }
  if (r.silence_start && whole_seconds(r.clock.now() - *r.silence_start) >= WARNING_SECONDS) {
    return end_as(PassEnd::automatic);
  }

  // 6. The four-hour limit.
  if (whole_seconds(r.clock.now() - r.start) >= LIMIT_SECONDS) return end_as(PassEnd::automatic);

  // 7.-9. The warning, the meters, the event.
  bool offline = r.offline && r.offline->load(std::memory_order_relaxed);
  platform::Json warn = warning(r.capture.has_value(), offline, r.silence_start.has_value());
  Meters m = meters(r.peak, you_level, others_level);
  tell(r.shell, platform::Json{{"others", m.others}, {"warning", warn}, {"you", m.you}});
  r.last_pass = r.clock.now();
  return PassEnd::go_on;
}

void close_recording(Recording& r) {
  const Instant end = r.ended.value_or(r.clock.now());
  // Sound made before the end may still be on its way: it is part of the
  // recording, so the sources stay open until it is in.
  await_late_sound(r, end);
  r.mic.reset();
  // A reopen still running is waited for (within its time limit); the
  // microphone it brings is closed at once.
  r.reopen.reset();
  if (r.capture) platform::stop_system_audio(*r.capture);
  // The last piece of each track ends where the recording ended: silence
  // where no sound came, and nothing of what came after.
  r.you->settle(end);
  if (r.capture) r.others->settle(end);
  cut(*r.you, *r.others, *r.aec, r.pieces);
  // An upload thread that is gone drops the marker; nothing to do then.
  (void)r.pieces.send(std::nullopt);
}

void end_by_itself(const platform::ShellHandle& shell, std::thread::id self) {
  if (auto recorder = shell.state<Recorder>()) {
    std::optional<Live> own = recorder->live.with([&](std::optional<Live>& live) {
      std::optional<Live> out;
      if (live && live->thread.id() == self) out.swap(live);
      return out;
    });
    // Dropped outside the lock: its command channel closes, and its thread
    // handle (this very thread) is let go without a join.
  }
  tell(shell, platform::Json{{"state", "stopped"}});
}

void record(const platform::ShellHandle& shell, Uploader upload, CmdReceiver commands,
            StartSender started, platform::Clock clock) {
  auto opened = open_recording(shell, clock, started);
  if (!opened) return;
  Recording& r = *opened;

  auto [pieces_tx, pieces_rx] = platform::channel<std::optional<Piece>>();
  auto offline = std::make_shared<std::atomic<bool>>(false);
  std::thread uploader;
  try {
    uploader =
        std::thread([upload = std::move(upload), rx = std::move(pieces_rx), offline]() mutable {
          try {
            upload(std::move(rx), offline);
          } catch (const std::exception& e) {
            platform::log_line("meeting", std::string("upload thread failed: ") + e.what());
          }
        });
  } catch (const std::system_error&) {
    platform::fatal("failed to spawn thread");
  }
  begin(r, std::move(pieces_tx), offline);

  PassEnd end = PassEnd::go_on;
  while (end == PassEnd::go_on) end = pass(r, commands.recv_timeout(COMMAND_WAIT, clock));

  close_recording(r);
  uploader.join();  // the drain after the end marker
  if (end == PassEnd::automatic) end_by_itself(shell);
}

void tell(const platform::ShellHandle& shell, const platform::Json& detail) {
  auto main = shell.window("main");
  if (!main) return;
  main->view().run_page_script("dispatchEvent(new CustomEvent('zarvomeeting',{detail:" +
                               platform::write_json(detail) + "}))");
}

platform::Json warning(bool capture_runs, bool offline, bool still) {
  if (!capture_runs) return "others";
  if (offline) return "offline";
  if (still) return "still";
  return nullptr;
}

Meters meters(float& peak, float you_level, float others_level) {
  // The peak follows the "you" level up at once and decays slowly; a level
  // that is not a number is ignored.
  float decayed = peak * PEAK_DECAY;
  peak = std::isnan(you_level) ? decayed : std::max(decayed, you_level);
  peak = std::max(peak, PEAK_FLOOR);
  float gain = std::clamp(0.1f / peak, 1.0f, 16.0f);
  // -60 dB reads 0 and -20 dB reads 1; "you" is first scaled so that its
  // recent peak reads 0.1.
  auto meter = [](float level) {
    float db = 20.0f * std::log10(std::fmax(level, 1e-6f));
    return std::clamp((db + 60.0f) / 40.0f, 0.0f, 1.0f);
  };
  return Meters{meter(gain * you_level), meter(others_level)};
}

}  // namespace meeting
