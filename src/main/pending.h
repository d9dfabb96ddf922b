#pragma once
// Stand-ins for the parts of the program that are not built yet. Each one is
// the smallest thing that lets the shell start and the page talk to it; the
// real routine replaces it here, one by one:
//
// - the recorder state;
// - the Code Mode helper state, its requests and the preview view;
// - the recording commands and the quit after a recording;
// - the update check that the user asks for.
//
// A command body that is not built yet answers the page with a plain error
// text that says so, never with a fake success.

#include <string>

#include "platform/locked.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace app::pending {

// The text of a command body that is not built yet.
std::string not_built(std::string_view command);

// The Code Mode helper's state: its fresh random key, no helper process yet.
struct Helper {
  std::string key;  // 64 hexadecimal digits
  static Helper make();
};

// The recorder's state: no recording can be started yet, so it stays empty.
struct Recorder {
  platform::Locked<bool> live{false};
  bool recording() const { return live.copy(); }
};

// The update check the user asks for (the in-page link
// "zarvo:check-updates"), run as a task. Not built yet: logged.
void update_manually(const platform::ShellHandle& shell);

// Ends a recording, reports its end and exits. No recording can run yet, so
// it exits at once with status 0.
void quit_after_stop(const platform::ShellHandle& shell);

// Command bodies.
platform::Status meeting_start(const platform::ShellHandle& shell, const platform::PageView& view,
                               const std::string& id);
platform::Status meeting_stop(const platform::ShellHandle& shell);
platform::Result<bool> meeting_allowed();
platform::Status meeting_keep(const platform::ShellHandle& shell);
platform::Result<platform::Json> code_request(const platform::ShellHandle& shell,
                                              const platform::PageView& view,
                                              const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body);
platform::Status preview_show(const platform::ShellHandle& shell, const std::string& url, double x,
                              double y, double width, double height, bool covered);
platform::Status preview_hide(const platform::ShellHandle& shell);
platform::Status preview_reload(const platform::ShellHandle& shell);

}  // namespace app::pending
