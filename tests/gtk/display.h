#pragma once
// A private X server for the GTK tests: Xvfb on a free display with a
// compositing manager, so that windows with client-side decorations keep
// their invisible margins as on a desktop. Started before GTK opens the
// display and ended with the process.

namespace gtk_test {

inline constexpr int SCREEN_WIDTH = 1380, SCREEN_HEIGHT = 900;

// Starts the server and the compositor and sets DISPLAY; false when either
// cannot be started.
bool start_display();
void stop_display();

}  // namespace gtk_test
