#include "main/update.h"

#include <charconv>

#include "main/alert.h"
#include "main/window.h"
#include "meeting/commands.h"
#include "meeting/recorder.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/update/install.h"

namespace app {

namespace {

std::shared_ptr<Ready> ready_state(const platform::ShellHandle& shell) {
  auto ready = shell.state<Ready>();
  if (!ready) platform::fatal("state not managed: Ready");
  return ready;
}

void run_in_main_page(const platform::ShellHandle& shell, std::string script) {
  if (auto window = shell.window(MAIN_WINDOW)) window->view().run_page_script(std::move(script));
}

void tell(const platform::ShellHandle& shell, std::string message) {
  alert(shell, UPDATE_TITLE, std::move(message));
}

// Holds the gate of `Ready` from the check until the update is recorded.
class GateClaim {
 public:
  explicit GateClaim(Ready& ready) : ready_(ready) {}
  GateClaim(const GateClaim&) = delete;
  GateClaim& operator=(const GateClaim&) = delete;
  ~GateClaim() { release(); }

  // True when this run may go on to the check; false after waiting for
  // another run to leave the gate (the caller looks at `status` again).
  bool claim() {
    std::unique_lock lock(ready_.gate);
    if (!ready_.checking) {
      ready_.checking = held_ = true;
      return true;
    }
    ++ready_.waiting;
    ready_.gate_open.wait(lock, [&] { return !ready_.checking; });
    --ready_.waiting;
    return false;
  }
  void release() {
    if (!held_) return;
    {
      std::lock_guard lock(ready_.gate);
      ready_.checking = held_ = false;
    }
    ready_.gate_open.notify_all();
  }

 private:
  Ready& ready_;
  bool held_ = false;
};

}  // namespace

std::string update_replay_script(const UpdateStatus& status) {
  char done[32];
  // Shortest text that reads back as the same double: 0, 0.07, 1.
  auto [end, ec] = std::to_chars(done, done + sizeof done, status.done);
  std::string done_text = ec == std::errc{} ? std::string(done, end) : "0";
  return "window.zarvoUpdate={version:" + platform::js_string(status.version) +
         ",done:" + done_text + "};dispatchEvent(new Event('zarvoupdate'))";
}

platform::Result<platform::UpdateClient> obtain_update_client(const platform::ShellHandle& shell) {
  if (auto client = shell.state<platform::UpdateClient>()) return *client;
  auto settings = platform::update_settings(shell.config());
  if (!settings) return settings.error();
  return platform::make_update_client(std::move(*settings));
}

void update(platform::ShellHandle shell, bool manual) {
  // Setup registers `Ready` before anything can start a run; a shell
  // without it (a test's) has nowhere to record an update, so nothing runs.
  auto ready = shell.state<Ready>();
  if (!ready) return;
  GateClaim gate(*ready);
  for (;;) {
    // 1.-2. An update already under way or installed ends the run.
    if (auto pair = ready->status.copy()) {
      if (manual && pair->done >= 1)
        ask_restart(shell, pair->version);
      else if (manual)
        tell(shell, "Version " + pair->version + " is downloading.");
      return;
    }
    if (gate.claim()) break;
    // Another run was checking; it may have recorded an update since.
  }

  // 3.-4. The client and the check. Errors are dropped: only the fact of a
  // failure reaches a manual run's user.
  auto client = obtain_update_client(shell);
  auto checked =
      client ? client->check() : platform::Result<std::optional<platform::Update>>(client.error());
  if (!checked) {
    if (manual) tell(shell, "Couldn't check for updates. Try again in a moment.");
    return;
  }
  if (!*checked) {
    if (manual) tell(shell, "You have the newest version, " + shell.config().version + ".");
    return;
  }
  const platform::Update& found = **checked;
  const std::string version = found.version;

  // 5.
  if (manual) tell(shell, "Version " + version + " is available. It's downloading now.");
  set_update_progress(shell, version, 0);
  gate.release();

  // 6. Progress in whole hundredths, reported only when it grows, at most 99.
  uint64_t downloaded = 0, last_percent = 0;
  auto on_chunk = [&](uint64_t length, std::optional<uint64_t> total) {
    downloaded += length;
    if (!total) return;
    uint64_t percent = std::min<uint64_t>(downloaded * 100 / std::max<uint64_t>(*total, 1), 99);
    if (percent > last_percent) {
      last_percent = percent;
      set_update_progress(shell, version, static_cast<double>(percent) / 100);
    }
  };
  auto archive = client->download(found, on_chunk, [] {});

  // 7.
  if (archive && install_or_stage(shell, found, std::move(*archive))) {
    set_update_progress(shell, version, 1);
    if (manual) ask_restart(shell, version);
    return;
  }

  // 8. The one failure path.
  ready->status.with([](std::optional<UpdateStatus>& s) { s.reset(); });
  run_in_main_page(shell, UPDATE_FAILED_SCRIPT);
  if (manual) tell(shell, "The update didn't download. Try again in a moment.");
}

void set_update_progress(const platform::ShellHandle& shell, const std::string& version,
                         double done) {
  UpdateStatus status{version, done};
  ready_state(shell)->status.with([&](std::optional<UpdateStatus>& s) { s = status; });
  run_in_main_page(shell, update_replay_script(status));
}

bool install_or_stage(const platform::ShellHandle& shell, const platform::Update& update,
                      platform::Bytes archive) {
  auto client = obtain_update_client(shell);
  if (!client) return false;
  return client->install(update, std::move(archive)).ok();
}

void check_for_updates(const platform::ShellHandle& shell) {
  platform::tasks::spawn([shell] { update(shell, true); });
}

void update_loop(const platform::ShellHandle& shell, const platform::Clock& clock,
                 std::optional<int> passes) {
  if (auto dir = platform::install::running_install_dir())
    platform::install::remove_old_installs(*dir);
  for (int pass = 0; !passes || pass < *passes; ++pass) {
    platform::ShellHandle own = shell;
    platform::tasks::block_on([&] { update(own, false); });
    clock.sleep(UPDATE_PERIOD);
  }
}

void update_loop(const platform::ShellHandle& shell) {
  update_loop(shell, platform::system_clock(), std::nullopt);
  platform::fatal("the update thread ended");
}

void ask_restart(const platform::ShellHandle& shell, const std::string& version) {
  alert(shell, "Update ready", "Version " + version + " is ready. Restart Zarvo Email to use it.",
        std::make_pair(std::string("Restart"), std::string("Later")), [shell] { restart(shell); });
}

void restart(const platform::ShellHandle& shell) {
  auto recorder = shell.state<meeting::Recorder>();
  if (!recorder || (!recorder->quitting && !recorder->busy())) shell.restart();
  // Something records or drains: a live recording, a stop's last cut and
  // uploads (the page's meeting_stop, a meeting_start that replaces another
  // meeting, "Stop and quit"), or a recording command not yet answered.
  // Replacing the process now would lose that audio and leave the page's
  // call unanswered. The quit thread stops what records as "Stop and quit"
  // does, waits until nothing drains, and then restarts instead of exiting;
  // that can take a minute, so never on the main thread. A quit already
  // under way ends in this restart. Until then the app is quitting: closes
  // are refused, and the window says why.
  if (!recorder->restarting.exchange(true)) {
    if (auto main = shell.window(MAIN_WINDOW)) (void)main->show_busy("Restarting\u2026");
  }
  if (!recorder->begin_quit()) return;
  platform::spawn_thread([shell] { meeting::quit_after_stop(shell); });
}

}  // namespace app
