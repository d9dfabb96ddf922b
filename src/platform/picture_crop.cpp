#include "platform/picture_crop.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::optional<PixelRect> picture_crop(const Rect& rect, double scale_x, double scale_y, int width,
                                      int height) {
  double left = std::floor(rect.x * scale_x), top = std::floor(rect.y * scale_y);
  double right = left + std::ceil(rect.width * scale_x);
  double bottom = top + std::ceil(rect.height * scale_y);
  // std::max and std::min hand a NaN first argument on, and the tests below
  // are false for it.
  left = std::max(left, 0.0), top = std::max(top, 0.0);
  right = std::min(right, double(width)), bottom = std::min(bottom, double(height));
  if (!(left < right) || !(top < bottom)) return std::nullopt;
  // Now 0 <= left < right <= width, and the same for the height: ints.
  return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                   static_cast<int>(bottom - top)};
}

}  // namespace platform
