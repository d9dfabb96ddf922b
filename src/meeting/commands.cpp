#include "meeting/commands.h"

#include <system_error>

#include "helper/site.h"
#include "meeting/computer_sound.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/system_audio.h"

namespace meeting {

namespace {

std::shared_ptr<Recorder> recorder_of(const platform::ShellHandle& shell) {
  auto recorder = shell.state<Recorder>();
  if (!recorder) platform::fatal("state not managed: Recorder");
  return recorder;
}

// Stops a recording taken out of Recorder, stamped on the clock it runs on,
// and waits for its thread on the blocking workers.
platform::Status stop_and_join(Live live, const platform::Clock& clock) {
  // A loop that has ended is not an error.
  (void)live.commands.send(Command{Cmd::Stop, clock.now()});
  auto thread = std::make_shared<RecordingThread>(std::move(live.thread));
  return platform::blocking::run([thread] { join_recording(*thread); });
}

RecordingThread start_thread(const RecordingBody& body, StartBundle bundle) {
  try {
    return RecordingThread(std::thread([body, bundle = std::move(bundle)]() mutable {
      try {
        body(std::move(bundle));
      } catch (const std::exception& e) {
        // An abnormal end is the joiner's to ignore; the line says why.
        platform::log_line("meeting", std::string("recording thread failed: ") + e.what());
      }
    }));
  } catch (const std::system_error&) {
    platform::fatal("failed to spawn thread");
  }
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;  // any byte of a multi-byte character fails here
  }
  return true;
}

platform::Status meeting_start(const platform::ShellHandle& shell, const platform::PageView& view,
                               const std::string& id) {
  if (!valid_id(id)) return platform::error("Not a meeting.");
  auto recorder = recorder_of(shell);

  bool same = false;
  std::optional<Taken> old = recorder->live.with([&](std::optional<Live>& live) {
    if (live && live->id == id) {
      same = true;
      return std::optional<Taken>();
    }
    return recorder->take_from(live);
  });
  if (same) return {};
  if (old) {
    // Lasts until the old recording's final cut and upload drain are over;
    // the recorder stays busy until then.
    if (auto joined = stop_and_join(std::move(old->live), recorder->clock); !joined) {
      return joined;
    }
    old.reset();
  }

  std::string token = helper::session(view);
  if (token.empty()) return platform::error("Sign in again, then try.");

  auto [commands_tx, commands_rx] = platform::channel<Command>();
  auto [started_tx, started_rx] = platform::channel<StartResult>();
  if (!recorder->body) platform::fatal("no recording thread body");
  RecordingThread thread = start_thread(
      recorder->body, StartBundle{shell, recorder->clock, std::move(commands_rx),
                                  std::move(started_tx), helper::site(), std::move(token), id});

  auto started = std::make_shared<StartReceiver>(std::move(started_rx));
  auto waited = platform::blocking::run([started] { return wait_for_mic(std::move(*started)); });
  platform::Status result = waited ? *waited : platform::Status(waited.error());
  if (!result) {
    // The thread is left to end by itself: its command channel closes here,
    // so a microphone that opens late ends the loop at its first pass.
    return result;
  }

  // An overlapping meeting_start may have stored its recording meanwhile:
  // the last to finish waiting wins, and the other one ends by itself.
  std::optional<Live> overwritten = recorder->live.with([&](std::optional<Live>& live) {
    std::optional<Live> out;
    out.swap(live);
    live = Live{std::move(commands_tx), id, std::move(thread)};
    return out;
  });
  return {};
}

platform::Status meeting_stop(const platform::ShellHandle& shell) {
  auto recorder = recorder_of(shell);
  std::optional<Taken> taken = recorder->take();
  if (!taken) return {};
  // The recorder stays busy until the join has returned.
  return stop_and_join(std::move(taken->live), recorder->clock);
}

platform::Status meeting_keep(const platform::ShellHandle& shell) {
  auto recorder = recorder_of(shell);
  recorder->live.with([&](std::optional<Live>& live) {
    if (live) (void)live->commands.send(Command{Cmd::Keep, recorder->clock.now()});  // never blocks
  });
  return {};
}

platform::Result<bool> meeting_allowed() {
  if (!platform::capture_access_preflight() && !platform::capture_access_request()) return false;
  auto probed = platform::blocking::run([] { return probe_capture(); });
  return probed ? *probed : false;
}

platform::Status wait_for_mic(StartReceiver started, const platform::Clock& clock) {
  auto got = started.recv_timeout(START_WAIT, clock);
  if (got.ok()) return std::move(*got.value);
  return platform::error("The microphone didn't open.");
}

void join_recording(RecordingThread& thread) {
  thread.join();
}

}  // namespace meeting
