#pragma once
// The pixels of a view's picture that a snapshot rectangle covers.

#include <optional>

#include "platform/shell.h"

namespace platform {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The part of a `width` x `height` pixel picture that `rect` (in the view's
// points, at `scale_x` by `scale_y` pixels per point) covers: from the pixel
// that holds its top-left corner, as many pixels as its size rounds up to,
// cut to the picture. None when it covers nothing of the picture or a value
// is not a number. Any rectangle may come in (the page's numbers times the
// zoom): the arithmetic stays in double until the result is cut to the
// picture, so every int it gives lies within it.
std::optional<PixelRect> picture_crop(const Rect& rect, double scale_x, double scale_y, int width,
                                      int height);

}  // namespace platform
