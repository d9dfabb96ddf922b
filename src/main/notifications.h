#pragma once
// The page's notification permission: read (ask = false) or requested
// (ask = true) from the notifier, and told to the page through the
// Notification shim's `zarvoNotify` as "default", "denied" or "granted".

#include <string>

#include "platform/notifier.h"
#include "platform/shell.h"

namespace app {

// The state a read gives: not determined "default", denied "denied",
// authorized "granted".
std::string notification_state(platform::NotifyAuthorization answer);

// The state a request gives: "granted" or "denied".
std::string notification_request_state(bool granted);

// "window.zarvoNotify&&zarvoNotify('STATE')".
std::string notification_script(const std::string& state);

// Returns at once; the page of `window` is told when the answer is there.
void notifications(const platform::ShellHandle& shell, const platform::PageWindow& window, bool ask);

// Asks for speech-recognition and microphone access when the program runs
// from an application bundle; plain executables on Linux are never asked,
// and the bundle test never passes here.
void ask_to_listen();

}  // namespace app
