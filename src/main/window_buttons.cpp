#include "main/window_buttons.h"

namespace app {

platform::WindowButtons window_button_layout(ButtonPoint point,
                                             const platform::WindowButtons& current) {
  const auto& [close, minimise, zoom] = current.buttons;
  (void)zoom;
  // The distance the system keeps between neighbouring buttons.
  double spacing = minimise.x - close.x;
  double height = point.y + close.height;
  platform::WindowButtons next = current;
  // The container spans the top `height` units of the window.
  next.container = {current.container.x, 0.0, current.container.width, height};
  // Measured from the container's bottom (as the system lays them out), a
  // button keeps its place; from the top it moves with the bottom edge.
  double grown = height - (current.container.y + current.container.height);
  for (size_t i = 0; i < next.buttons.size(); ++i) {
    next.buttons[i].x = point.x + static_cast<double>(i) * spacing;
    next.buttons[i].y = current.buttons[i].y + grown;
  }
  return next;
}

}  // namespace app
