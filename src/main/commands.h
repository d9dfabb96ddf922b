#pragma once
// The program's own page commands: nine names, five answered on the spot and
// four run as tasks.

#include "platform/bridge.h"
#include "platform/locked.h"

namespace app {

struct ButtonPoint {
  double x = 18.0, y = 30.0;
};

// Where the page wants the window buttons; written by `window_buttons`, read
// by every placement. The lock is held only to copy or store the point.
extern platform::Locked<ButtonPoint> WINDOW_BUTTONS;

// True when the name is one of the nine (the call is answered, now or
// later); false leaves the call unanswered for the bridge.
bool dispatch_command(platform::Call& call);

// Places the buttons of `window` at the stored point.
void place_window_buttons(const platform::PageWindow& window);

}  // namespace app
