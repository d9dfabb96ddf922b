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

// "Stop and quit", on the main thread: the first time, marks the app as
// quitting, shows it on the main window and starts the quit thread, which
// stops the recording, waits for its drain, posts "end" and exits. Later
// calls do nothing.
void stop_and_quit(const platform::ShellHandle& shell);

// Window events of every window (resize, focus, close request, ...). While
// the app is quitting every close is refused.
void handle_window_event(const platform::ShellHandle& shell, const platform::PageWindow& window,
                         platform::WindowEvent& event);

}  // namespace app
