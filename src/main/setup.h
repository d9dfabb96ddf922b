#pragma once
// The setup routine: run once by the shell on the main thread when the event
// loop is ready, before any other event. It brings the application into its
// working state in a fixed order; see setup.cpp for the steps.

#include <filesystem>

#include "platform/result.h"
#include "platform/shell.h"

namespace app {

platform::Status setup_app(const platform::ShellHandle& shell);

// Shrinks `window` to its monitor's work area and centres it when its outer
// size is larger in either dimension. No monitor: nothing happens.
platform::Status fit_to_screen(const platform::PageWindow& window);

// Whether the executable runs from inside an application bundle.
bool in_app_bundle(const std::filesystem::path& executable);

// Window events of every window (resize, focus, close request, ...).
void handle_window_event(const platform::ShellHandle& shell, const platform::PageWindow& window,
                         platform::WindowEvent& event);

}  // namespace app
