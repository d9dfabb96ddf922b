#pragma once
// The program's one way to tell the user something, or ask a two-way
// question, outside the page: a modal alert with the application's icon.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell.h"

namespace app {

using AlertAction = std::function<void()>;

// Shows the alert on the main thread and returns at once. Without buttons
// there is one "OK" button; a second button with an empty text is left out.
// `first_action` runs on the main thread when the first button is chosen.
// When the main thread cannot be reached nothing is shown.
void alert(const platform::ShellHandle& shell, std::string title, std::string message,
           std::optional<std::pair<std::string, std::string>> buttons = std::nullopt,
           AlertAction first_action = nullptr);

// The main-thread body of `alert`.
void show_alert(const platform::ShellHandle& shell, const platform::AlertRequest& request,
                const AlertAction& first_action);

}  // namespace app
