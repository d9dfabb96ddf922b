#pragma once
// Updates: the routine that checks, downloads (with its progress in the
// page), verifies and installs a new version; the hourly update thread; the
// restart prompt.
//
// Threads and locks:
// - A manual run (the menu item, the in-page link) is a detached task; a
//   silent run runs on the update thread. Runs may overlap; see `Ready`.
// - `Ready::status` is held only to copy or replace the pair, and by the
//   page-load handler while it hands the replay script to the view.
// - Page scripts and alerts are handed to the main thread; no run waits for
//   them.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/locked.h"
#include "platform/shell.h"
#include "platform/update.h"

namespace app {

struct UpdateStatus {
  std::string version;
  double done = 0;  // 0 to 1
};

// The update under way, if any. Written by the update routine, read by the
// page-load handler (which holds the lock while it hands the replay script
// to the view).
struct Ready {
  platform::Locked<std::optional<UpdateStatus>> status;

  // Keeps runs from overlapping between the check and the start of the
  // download: a run that finds another one there waits until that run has
  // recorded its update (or ended), then looks at `status` again. So one
  // update is never downloaded twice. Held only to test or flip `checking`.
  std::mutex gate;
  std::condition_variable gate_open;
  bool checking = false;
  int waiting = 0;  // runs waiting at the gate
};

inline constexpr const char UPDATE_TITLE[] = "Zarvo Email";
inline constexpr const char UPDATE_FAILED_SCRIPT[] =
    "window.zarvoUpdate=null;dispatchEvent(new Event('zarvoupdate'))";

// "window.zarvoUpdate={version:"0.2.0",done:0.37};dispatchEvent(new Event('zarvoupdate'))"
std::string update_replay_script(const UpdateStatus& status);

// The update component: a client registered as a managed state (tests), or
// the program's own, made from the built-in configuration.
platform::Result<platform::UpdateClient> obtain_update_client(const platform::ShellHandle& shell);

// One run of the update routine. Every failure ends inside it.
void update(platform::ShellHandle shell, bool manual);

// Records (version, done) in `Ready` and tells the page.
void set_update_progress(const platform::ShellHandle& shell, const std::string& version,
                         double done);

// Installs the verified archive; false on any error (the error is dropped).
bool install_or_stage(const platform::ShellHandle& shell, const platform::Update& update,
                      platform::Bytes archive);

// A manual run as a detached task: the menu item "check-updates" and the
// in-page link zarvo:check-updates.
void check_for_updates(const platform::ShellHandle& shell);

// The update thread's body: a silent run at once, then again 3,600 s after
// each run ends. First it removes the old versions an earlier install left.
[[noreturn]] void update_loop(const platform::ShellHandle& shell);
// The same on a given clock, for `passes` runs (none: for ever).
void update_loop(const platform::ShellHandle& shell, const platform::Clock& clock,
                 std::optional<int> passes);

inline constexpr platform::Duration UPDATE_PERIOD = std::chrono::seconds(3600);

// The restart prompt: "Update ready", with "Restart" and "Later". Returns
// at once.
void ask_restart(const platform::ShellHandle& shell, const std::string& version);

// Restarts into the version on disk. While the recorder is busy (a meeting
// recording, a stop draining its last pieces, a recording command not yet
// answered) the quit thread first stops the recording and lets every drain
// end, as "Stop and quit" does; then the process is replaced, once. A quit
// under way ends in the restart instead of its exit. Every restart of the
// program goes through here (the prompt and zarvo:restart).
void restart(const platform::ShellHandle& shell);

}  // namespace app
