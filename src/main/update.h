#pragma once
// The update state the page sees as `zarvoUpdate`, and the update thread.
// The update routine itself is not built yet: the thread only exists and
// `Ready` stays empty.

#include <optional>
#include <string>

#include "platform/locked.h"
#include "platform/shell.h"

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
};

// "window.zarvoUpdate={version:"0.2.0",done:0.37};dispatchEvent(new Event('zarvoupdate'))"
std::string update_replay_script(const UpdateStatus& status);

// The hourly update thread's body. Placeholder: checks nothing yet and
// returns at once.
void update_loop(const platform::ShellHandle& shell);

}  // namespace app
