#pragma once
// Where the window's close, minimise and zoom buttons go. The page sends a
// point (`window_buttons`); the title-bar container is made as tall as the
// point's y plus the close button's height, its top edge at the window's
// top, and the buttons move to x, x + spacing and x + 2 spacing, keeping
// their distance from the container's bottom and the spacing the system
// chose between them.

#include "main/commands.h"
#include "platform/shell.h"

namespace app {

// The new layout for `point` from the current one. Plain arithmetic, in the
// window's top-left coordinates; the same point placed twice gives the same
// layout.
platform::WindowButtons window_button_layout(ButtonPoint point,
                                             const platform::WindowButtons& current);

}  // namespace app
