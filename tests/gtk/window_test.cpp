// The GTK window backend on a real X server: the size the user sees, the
// fit to the screen, the busy note, and modal alerts whose parent goes away
// or whose application exits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "display.h"
#include "fixture.h"
#include "main/setup.h"

using namespace platform;
using gtk_test::Fixture, gtk_test::spin_until;

namespace {

// Counts GLib's critical messages (a failed type or argument check) while
// it lives.
struct CriticalCounter {
  int count = 0;
  GLogFunc previous;
  gpointer previous_data;
  CriticalCounter() { previous = g_log_set_default_handler(handle, this); }
  ~CriticalCounter() { g_log_set_default_handler(previous, nullptr); }
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message,
                     gpointer data) {
    if (level & G_LOG_LEVEL_CRITICAL) ++static_cast<CriticalCounter*>(data)->count;
    g_log_default_handler(domain, level, message, nullptr);
  }
};

std::pair<int, int> x_window_size(GtkWindow* window) {
  GdkRectangle frame;
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)), &frame);
  return {frame.width, frame.height};
}

}  // namespace

TEST(GtkWindow, the_outer_size_is_what_the_user_sees_without_invisible_margins) {
  Fixture f;
  auto w = f.window(1372, 848);
  auto [xw, xh] = x_window_size(w->window);
  // The decorations keep a margin that the X window counts.
  EXPECT_GT(xw, 1372);
  EXPECT_GT(xh, 848);
  EXPECT_EQ(gtk::frame_size(*w), std::make_pair(1372, 848));
  auto outer = PageWindow(w).outer_size();
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(*outer, (Size{1372, 848}));
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

TEST(GtkWindow, fit_to_screen_shrinks_only_a_window_larger_than_the_screen) {
  using gtk_test::SCREEN_HEIGHT, gtk_test::SCREEN_WIDTH;
  struct Case {
    int width, height;
    bool shrunk;
    int width_after, height_after;
  };
  const Case cases[] = {
      {1372, 848, false, 1372, 848},  // fits, though its X window is wider than the screen
      {SCREEN_WIDTH, SCREEN_HEIGHT, false, SCREEN_WIDTH, SCREEN_HEIGHT},
      {SCREEN_WIDTH + 20, 500, true, SCREEN_WIDTH, 500},
      {600, SCREEN_HEIGHT + 1, true, 600, SCREEN_HEIGHT},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto w = f.window(c.width, c.height);
    PageWindow window(w);
    auto area = window.monitor_work_area();
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, (Size{SCREEN_WIDTH, SCREEN_HEIGHT}));
    ASSERT_TRUE(app::fit_to_screen(window).ok());
    EXPECT_EQ(w->requested_size.has_value(), c.shrunk) << c.width << "x" << c.height;
    int cw, ch;
    spin_until([&] {
      gtk_window_get_size(w->window, &cw, &ch);
      return std::make_pair(cw, ch) == std::make_pair(c.width_after, c.height_after);
    });
    EXPECT_EQ(std::make_pair(cw, ch), std::make_pair(c.width_after, c.height_after))
        << c.width << "x" << c.height;
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
}

TEST(GtkAlert, a_parent_that_goes_during_the_alert_ends_it_cleanly) {
  Fixture f;
  auto w = f.window(600, 400);
  CriticalCounter criticals;
  g_timeout_add(
      200,
      +[](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      w->window);
  // The dialog goes with its parent; no button was chosen.
  int answer = f.handle().run_modal_alert({"Title", "Message", std::nullopt});
  EXPECT_NE(answer, ALERT_FIRST_BUTTON);
  EXPECT_EQ(criticals.count, 0);
}

TEST(GtkWindow, the_busy_note_lies_over_the_page_which_takes_no_more_input) {
  Fixture f;
  auto w = f.window(600, 400);
  // The content as build_window makes it: an overlay around the page.
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(w->window));
  g_object_ref(page);
  gtk_container_remove(GTK_CONTAINER(w->window), page);
  w->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(w->overlay), page);
  g_object_unref(page);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->overlay));
  gtk_widget_show_all(GTK_WIDGET(w->window));

  PageWindow window(w);
  ASSERT_TRUE(window.show_busy("Quitting\u2026").ok());
  ASSERT_TRUE(window.show_busy("Again").ok());  // changes nothing
  std::vector<std::string> notes;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w->overlay));
  for (GList* c = children; c; c = c->next) {
    if (c->data == page) continue;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(c->data));
    for (GList* p = parts; p; p = p->next) {
      if (GTK_IS_LABEL(p->data)) notes.push_back(gtk_label_get_text(GTK_LABEL(p->data)));
      if (GTK_IS_SPINNER(p->data)) notes.push_back("(spinner)");
    }
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(c->data)));
    g_list_free(parts);
  }
  g_list_free(children);
  EXPECT_EQ(notes, (std::vector<std::string>{"(spinner)", "Quitting\u2026"}));
  EXPECT_FALSE(gtk_widget_is_sensitive(page));
  gtk_widget_destroy(GTK_WIDGET(w->window));
}

TEST(GtkAlert, an_exit_ends_an_alert_still_open) {
  Fixture f;
  f.shell->app = gtk_application_new("email.zarvo.desktop.test", G_APPLICATION_NON_UNIQUE);
  auto w = f.window(600, 400);
  // A quit thread ends the app while a second quit prompt is open. Without
  // an answer the alert's own loop would go on and hold the app's loop.
  std::thread([&] { f.handle().exit(0); }).join();
  bool outlived = false;
  guint timer = g_timeout_add(
      5000,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        gtk::close_running_dialogs();
        return G_SOURCE_REMOVE;
      },
      &outlived);
  int answer = f.handle().run_modal_alert(
      {"A meeting is recording", "Stop and save it before you quit?",
       std::make_pair(std::string("Stop and quit"), std::string("Keep recording"))});
  if (!outlived) g_source_remove(timer);
  EXPECT_FALSE(outlived);
  EXPECT_NE(answer, ALERT_FIRST_BUTTON);
  EXPECT_EQ(f.shell->exit_status.load(), 0);
  gtk_widget_destroy(GTK_WIDGET(w->window));
  g_object_unref(f.shell->app);
}
