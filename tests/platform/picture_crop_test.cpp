#include "platform/picture_crop.h"

#include <gtest/gtest.h>

#include <limits>

using namespace platform;

TEST(PictureCrop, takes_the_covered_pixels_and_cuts_them_to_the_picture) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect rect;
    double scale;
    std::optional<PixelRect> crop;
  };
  // A picture of 800 x 600 pixels.
  const Case cases[] = {
      {{0, 0, 8, 8}, 1, PixelRect{0, 0, 8, 8}},
      {{10, 20, 100, 50}, 2, PixelRect{20, 40, 200, 100}},
      // From the pixel of the corner, the size rounded up.
      {{0.5, 0.5, 8.2, 8}, 1, PixelRect{0, 0, 9, 8}},
      // Cut at the right and bottom edges; nothing left beyond them.
      {{790, 590, 100, 100}, 1, PixelRect{790, 590, 10, 10}},
      {{800, 0, 8, 8}, 1, std::nullopt},
      {{0, 600, 8, 8}, 1, std::nullopt},
      // Numbers far beyond an int: the part on the picture, or nothing.
      {{0, 0, 1e300, 1e308}, 1, PixelRect{0, 0, 800, 600}},
      {{1e300, 0, 8, 8}, 1, std::nullopt},
      {{0, 0, 8, 8}, 1e300, PixelRect{0, 0, 800, 600}},
      {{0, 0, inf, inf}, 1, PixelRect{0, 0, 800, 600}},
      {{inf, 0, 8, 8}, 1, std::nullopt},
      {{0, 0, 8, 8}, inf, std::nullopt},  // 0 times infinity is not a number
      {{nan, 0, 8, 8}, 1, std::nullopt},
      {{0, 0, 8, nan}, 1, std::nullopt},
      // What lies left of or above the picture is cut off, as on the other
      // side; a negative zoom leaves nothing.
      {{-4, -4, 12, 12}, 1, PixelRect{0, 0, 8, 8}},
      {{-1e300, 0, 8, 8}, 1, std::nullopt},
      {{10, 10, 20, 20}, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = picture_crop(c.rect, c.scale, c.scale, 800, 600);
    std::string label = std::to_string(c.rect.x) + ", " + std::to_string(c.rect.y) + ", " +
                        std::to_string(c.rect.width) + ", " + std::to_string(c.rect.height) +
                        " at " + std::to_string(c.scale);
    EXPECT_EQ(got, c.crop) << label;
  }
}
