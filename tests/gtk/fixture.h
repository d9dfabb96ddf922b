#pragma once
// What the GTK tests share: a main loop run until something holds, and a
// shell backend of the tests' own, on the test's thread as its main thread.

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "config/build_config.h"
#include "platform/gtk/backend.h"

namespace gtk_test {

// Runs the main loop until `done` holds, at most `limit`.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
  return true;
}

// A fresh folder under the tests' private home (main.cpp).
inline std::filesystem::path fresh_dir(const char* name) {
  std::string pattern = (std::filesystem::path(g_get_home_dir()) / name).string() + "-XXXXXX";
  if (!g_mkdtemp(pattern.data())) return {};
  return pattern;
}

struct Fixture {
  std::shared_ptr<platform::ShellCore> core = std::make_shared<platform::ShellCore>();
  std::shared_ptr<platform::ShellBackend> shell = std::make_shared<platform::ShellBackend>();
  Fixture() {
    core->config = config::build_config();
    core->backend = shell;
    shell->core = core;
    shell->main_thread = std::this_thread::get_id();
    // Web views keep their website data apart from every other test's.
    shell->data_dir = fresh_dir("data");
    shell->cache_dir = fresh_dir("cache");
    shell->accelerators = gtk_accel_group_new();
  }
  platform::ShellHandle handle() const { return platform::ShellHandle(core); }

  // A window built as the main window's is, showing a plain child of the
  // given size, and settled on the screen.
  std::shared_ptr<platform::WindowBackend> window(int width, int height) {
    auto w = std::make_shared<platform::WindowBackend>();
    w->label = "main";
    w->shell = shell;
    w->window = platform::gtk::new_toplevel(true);
    gtk_window_set_default_size(w->window, width, height);
    gtk_container_add(GTK_CONTAINER(w->window), gtk_label_new("page"));
    gtk_widget_show_all(GTK_WIDGET(w->window));
    spin_until([&] {
      int cw, ch;
      gtk_window_get_size(w->window, &cw, &ch);
      return gtk_widget_get_mapped(GTK_WIDGET(w->window)) && cw == width && ch == height;
    });
    {
      std::lock_guard lock(shell->mutex);
      shell->windows[w->label] = w;
    }
    return w;
  }
};

}  // namespace gtk_test
