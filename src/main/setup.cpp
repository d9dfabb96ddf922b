#include "main/setup.h"

#include <glib.h>

#include "helper/helper.h"
#include "main/alert.h"
#include "main/commands.h"
#include "main/deep_links.h"
#include "main/menu.h"
#include "main/notifications.h"
#include "main/update.h"
#include "main/window.h"
#include "main/zoom.h"
#include "meeting/calls/calls.h"
#include "meeting/commands.h"
#include "meeting/recorder.h"
#include "meeting/upload.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace app {

bool in_app_bundle(const std::filesystem::path& executable) {
  // Bytes that are not UTF-8 become U+FFFD and so can never match.
  gchar* text = g_utf8_make_valid(executable.c_str(), -1);
  bool inside = std::string_view(text).find(".app/Contents/MacOS/") != std::string_view::npos;
  g_free(text);
  return inside;
}

platform::Status setup_app(const platform::ShellHandle& shell) {
  // 1. The deep-link component.
  if (auto s = shell.add_deep_link_source(); !s) return s;

  // 2. Speech and microphone permissions, only from an application bundle.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && in_app_bundle(exe)) ask_to_listen();

  // 3.-5. The states the threads below read.
  shell.manage(std::make_shared<Ready>());
  shell.manage(helper::Helper::make());
  auto recorder = std::make_shared<meeting::Recorder>();
  recorder->body = meeting::record_thread;
  recorder->post_end = meeting::post_end;
  shell.manage(recorder);
  // Pieces a crashed run left waiting are not sent again: nothing of an
  // earlier meeting stays on disk.
  meeting::clear_spool(meeting::spool_dir(shell.config()));

  // 6. The call watcher starts its own detached thread.
  calls::watch(shell);

  // 7. The update thread.
  platform::spawn_thread([shell] { update_loop(shell); });

  // 8. The saved zoom (a missing or broken file gives 1.0).
  auto dir = shell.data_dir();
  if (!dir) return dir.error();
  double zoom = read_zoom(*dir);
  auto zoom_state = std::make_shared<Zoom>();
  zoom_state->factor.with([&](double& f) { f = zoom; });
  shell.manage(zoom_state);

  // 9. The menu.
  if (auto s = install_menu(shell); !s) return s;

  // 10. The main window (building it shows it).
  auto window = build_main_window(shell);
  if (!window) return window.error();

  // 11. Its zoom.
  if (auto s = window->view().set_zoom(zoom); !s) return s;

  // 12. The window buttons.
  place_window_buttons(*window);

  // 13. Deep links: later ones first, then those present at launch.
  shell.on_deep_links([shell](std::string payload) { open_links(shell, payload); });
  auto launch = shell.deep_link_launch_urls();
  if (!launch) return launch.error();
  if (*launch) {
    for (const auto& url : **launch) open_link(shell, url);
  }

  // 14. Fit to screen.
  return fit_to_screen(*window);
}

platform::Status fit_to_screen(const platform::PageWindow& window) {
  auto area = window.monitor_work_area();
  if (!area) return {};
  auto outer = window.outer_size();
  if (!outer) return outer.error();
  // Equal fits; the outer size is compared, the inner size is set.
  if (outer->width <= area->width && outer->height <= area->height) return {};
  platform::Size inner{std::min(area->width, outer->width), std::min(area->height, outer->height)};
  if (auto s = window.set_inner_size(inner); !s) return s;
  return window.center();
}

void stop_and_quit(const platform::ShellHandle& shell) {
  auto recorder = shell.state<meeting::Recorder>();
  if (!recorder) platform::fatal("state not managed: Recorder");
  // A second prompt answered the same way finds the quit under way: a
  // second quit thread would find nothing to stop and exit mid-drain.
  if (!recorder->begin_quit()) return;
  // The drain can take a minute or more while the service fails; the
  // window stays until then and says why.
  if (auto main = shell.window(MAIN_WINDOW)) (void)main->show_busy("Quitting\u2026");
  platform::spawn_thread([shell] { meeting::quit_after_stop(shell); });
}

void handle_window_event(const platform::ShellHandle& shell, const platform::PageWindow& window,
                         platform::WindowEvent& event) {
  using K = platform::WindowEventKind;
  auto main = shell.window(MAIN_WINDOW);
  switch (event.kind) {
    case K::resized:
    case K::scale_factor_changed:
    case K::theme_changed:
    case K::focus_lost:
      if (main) place_window_buttons(*main);
      return;
    case K::focus_gained:
      if (main) {
        notifications(shell, *main, false);
        place_window_buttons(*main);
      }
      return;
    case K::close_requested: {
      auto recorder = shell.state<meeting::Recorder>();
      if (!recorder) platform::fatal("state not managed: Recorder");
      (void)window;
      // Once the user chose to stop and quit, the quit thread ends the app
      // when the drain is over. A close meanwhile (the window's, Ctrl+Q's,
      // the menu's) must not end it sooner, nor ask again: the recording
      // was already taken out, so the test below would let it through.
      if (recorder->quitting) {
        event.prevent_close = true;
        return;
      }
      if (!recorder->recording()) {
        // A recording the page has stopped may still be sending its last
        // pieces; ending now would lose them. Nothing is left to ask: the
        // app quits once they are sent, as after "Stop and quit".
        if (recorder->busy()) {
          event.prevent_close = true;
          stop_and_quit(shell);
        }
        return;
      }
      event.prevent_close = true;
      alert(shell, "A meeting is recording",
            "Stop and save it before you quit? Its notes are written from what was recorded.",
            std::make_pair(std::string("Stop and quit"), std::string("Keep recording")),
            [shell] { stop_and_quit(shell); });
      return;
    }
    case K::moved:
    case K::destroyed:
    case K::drag_drop:
      return;
  }
}

}  // namespace app
