// The menu bar that shows on Alt, on a real window with the app's own
// window buttons placed where the page asks: no item of the bar lies under
// the buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "main/commands.h"
#include "main/menu.h"

using namespace platform;
using gtk_test::Fixture, gtk_test::spin_until;

namespace {

// A widget's place in the window's content.
GdkRectangle place_in(GtkWidget* widget, GtkWidget* content) {
  GdkRectangle r{};
  gtk_widget_translate_coordinates(widget, content, 0, 0, &r.x, &r.y);
  r.width = gtk_widget_get_allocated_width(widget);
  r.height = gtk_widget_get_allocated_height(widget);
  return r;
}

std::string text(const GdkRectangle& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// Alt pressed and released alone, as the user does to show the bar.
void press_alt(GtkWidget* window) {
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = GDK_KEY_Alt_L;
    event->key.send_event = TRUE;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(window, event);
    gdk_event_free(event);
  }
}

}  // namespace

TEST(GtkMenuBar, shown_on_alt_it_starts_below_the_window_buttons) {
  Fixture f;
  auto menu = f.handle().default_menu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(app::extend_menu(*menu).ok());
  ASSERT_TRUE(f.handle().set_menu(*menu).ok());
  WindowSpec spec;
  spec.label = "main";
  spec.url = *Url::parse("about:blank");
  spec.width = 800;
  spec.height = 500;
  spec.overlay_title_bar = true;
  auto window = f.handle().build_window(std::move(spec));
  ASSERT_TRUE(window) << window.error().message;
  auto w = window->backend();
  GtkWidget* content = GTK_WIDGET(w->overlay);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window)); }));

  // The two points the page sends, the second while the bar is shown.
  bool shown = false;
  for (app::ButtonPoint point : {app::ButtonPoint{18, 30}, app::ButtonPoint{18, 35}}) {
    app::WINDOW_BUTTONS.with([&](app::ButtonPoint& p) { p = point; });
    app::place_window_buttons(*window);
    if (!shown) press_alt(GTK_WIDGET(w->window));
    shown = true;
    GList* items = gtk_container_get_children(GTK_CONTAINER(w->menu_bar));
    ASSERT_TRUE(items);
    GtkWidget* first = GTK_WIDGET(items->data);
    ASSERT_TRUE(spin_until(
        [&] { return gtk_widget_get_visible(w->menu_bar) && gtk_widget_get_mapped(first); }));
    // The window lays out on its next frames.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(first)), "Zarvo Email");
    int lowest = 0;
    for (GtkWidget* button : w->buttons) {
      GdkRectangle b = place_in(button, content);
      lowest = std::max(lowest, b.y + b.height);
      for (GList* i = items; i; i = i->next) {
        GdkRectangle item = place_in(GTK_WIDGET(i->data), content);
        EXPECT_FALSE(gdk_rectangle_intersect(&b, &item, nullptr))
            << "button at " << text(b) << ", item "
            << gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) << " at " << text(item)
            << " for the point (" << point.x << ", " << point.y << ")";
      }
    }
    // The buttons stand where the page asked: their bottom edge at y plus
    // the strip's lower half (14-pixel buttons centred in 28).
    EXPECT_EQ(lowest, static_cast<int>(point.y) + 7);
    g_list_free(items);
  }
  // Alt again hides the bar.
  press_alt(GTK_WIDGET(w->window));
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(w->menu_bar); }));
  gtk_widget_destroy(GTK_WIDGET(w->window));
}
