#pragma once
// The notifier's authorization. Linux has no notification centre that
// grants apps the right to notify, so the notifier keeps the user's answer
// itself, in the file "notification-permission" of the application data
// directory: no file (not determined), "denied" or "authorized". A request
// asks the user once, with a modal dialog on the main thread; later
// requests get the stored answer.

#include <functional>
#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace platform {

enum class NotifyAuthorization { not_determined, denied, authorized };

inline constexpr const char NOTIFY_AUTHORIZATION_FILE[] = "notification-permission";

// The stored answer; not determined when there is none, or it cannot be
// read, or it holds anything else.
NotifyAuthorization notify_authorization(const ShellHandle& shell);

// Stores an answer (not determined removes it).
Status store_notify_authorization(const ShellHandle& shell, NotifyAuthorization answer);

// Asks the user when the answer is not determined yet, then calls `done`
// with whether notifications are allowed. Returns at once; the dialog and
// `done` run on the main thread. `done` is not called when the event loop
// is gone.
void request_notify_authorization(const ShellHandle& shell, std::function<void(bool granted)> done);

// The dialog's texts; the first button allows.
AlertRequest notify_authorization_prompt(const std::string& product_name);

}  // namespace platform
