#include "main/window_buttons.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

using namespace platform;

TEST(WindowButtons, the_container_is_y_plus_the_button_height_and_the_buttons_keep_their_spacing) {
  // The double's system layout: container 28 tall, buttons 14 tall at 7 from
  // the top (7 from the container's bottom), 20 apart.
  struct Case {
    app::ButtonPoint point;
    WindowButtons want;
  };
  const Case cases[] = {
      {{18, 30}, {{0, 0, 1372, 44}, {{{18, 23, 14, 14}, {38, 23, 14, 14}, {58, 23, 14, 14}}}}},
      // Five units taller than (18, 30), its top edge still at the window's top.
      {{18, 35}, {{0, 0, 1372, 49}, {{{18, 28, 14, 14}, {38, 28, 14, 14}, {58, 28, 14, 14}}}}},
  };
  for (const auto& c : cases) {
    auto once = app::window_button_layout(c.point, fake::SYSTEM_BUTTONS);
    EXPECT_EQ(once, c.want) << c.point.x << ", " << c.point.y;
    // Placed again for the same point: nothing moves.
    EXPECT_EQ(app::window_button_layout(c.point, once), c.want) << c.point.x << ", " << c.point.y;
  }
  // From (18, 35) back to (18, 30).
  auto studio = app::window_button_layout({18, 35}, fake::SYSTEM_BUTTONS);
  EXPECT_EQ(app::window_button_layout({18, 30}, studio), cases[0].want);
}

TEST(WindowButtons, placement_uses_the_stored_point_and_skips_a_window_without_buttons) {
  auto shell = fake::make_shell();
  auto window = fake::add_window(shell, "main");
  app::WINDOW_BUTTONS.with([](app::ButtonPoint& p) { p = {18, 35}; });
  app::place_window_buttons(window);
  fake::with_window(window, [](fake::WindowState& w) {
    ASSERT_TRUE(w.buttons);
    EXPECT_EQ(w.buttons->container.height, 49);
    EXPECT_EQ(w.buttons->buttons[2].x, 58);
  });
  auto plain = fake::add_window(shell, "plain");
  fake::with_window(plain, [](fake::WindowState& w) { w.buttons.reset(); });
  app::place_window_buttons(plain);
  fake::with_window(plain, [](fake::WindowState& w) { EXPECT_FALSE(w.buttons); });
  app::WINDOW_BUTTONS.with([](app::ButtonPoint& p) { p = {18, 30}; });
}
