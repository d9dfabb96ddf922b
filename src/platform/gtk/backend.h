#pragma once
// The GTK/WebKit backend's own records behind the handles of shell.h.
//
// Threads: GTK and WebKit objects are touched only on the main thread. The
// maps of windows and views are read from any thread (ShellHandle::window)
// and so sit behind `mutex`; labels never change after creation; a view's
// current URL is mirrored under its own lock for the command bridge and
// other threads.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/channel.h"
#include "platform/gtk/compat.h"
#include "platform/locked.h"
#include "platform/shell.h"

namespace platform {

struct ViewBackend {
  std::string label, window_label;
  std::weak_ptr<ShellBackend> shell;
  WebKitWebView* view = nullptr;  // null once destroyed; main thread only
  Locked<std::optional<Url>> url;
  std::function<void(const PageView&, PageLoad)> on_page_load;
  std::function<bool(const Url&)> on_navigation;
  std::function<bool(const Url&)> on_frame_navigation;
  std::function<bool(const PageView&, DownloadEvent&)> on_download;
  std::function<NewWindow(const Url&)> on_new_window;
  // Main thread only (view.cpp). Navigations let through before it is
  // known which frame they are for, and those of the top frame that its
  // rule has acted on; whether a load of the top frame is under way, whether
  // its start is still to be reported, and whether it is one of those taken
  // over, which are no page loads.
  std::vector<std::string> undecided, taken_over;
  bool provisional = false;
  bool start_pending = false;
  bool swallow_load = false;
};

struct WindowBackend {
  std::string label;
  std::weak_ptr<ShellBackend> shell;
  GtkWindow* window = nullptr;  // null once destroyed; main thread only
  // The window's content: the main view, with child views laid over it.
  GtkOverlay* overlay = nullptr;
  std::shared_ptr<ViewBackend> view;
  // The window's own buttons (close, minimise, zoom) and where they are;
  // none for a window with a system title bar. Main thread only.
  std::array<GtkWidget*, 3> buttons{};
  WindowButtons button_layout;
  // The menu bar, hidden until Alt; whether Alt is down with no other key.
  GtkWidget* menu_bar = nullptr;
  bool alt_alone = false;
  // What the window-state component saves: the last size and position the
  // window had while it was neither maximized nor full screen (logical).
  int width = 0, height = 0, x = 0, y = 0;
  bool placed = false;
  // The inner size asked for last, until the window manager applies it.
  std::optional<std::pair<int, int>> requested_size;
  // The busy note laid over the page (PageWindow::show_busy), once shown.
  // Main thread only.
  GtkWidget* busy_note = nullptr;
};

struct ShellBackend {
  std::weak_ptr<ShellCore> core;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GTlsCertificate* trusted_certificate = nullptr;  // twin builds only
  std::thread::id main_thread;
  std::atomic<bool> loop_gone{false};
  std::atomic<int> exit_status{0};
  std::vector<std::string> argv;
  std::filesystem::path executable, data_dir, cache_dir;

  AppBuilder handlers;  // setup, window events, commands, menu events
  Bridge bridge;
  std::vector<std::string> component_scripts;  // injected before the window's own
  bool window_state = false;
  uint32_t window_state_flags = WINDOW_STATE_ALL;

  Menu menu;
  GtkAccelGroup* accelerators = nullptr;

  bool deep_links = false;
  std::function<void(std::string)> deep_link_subscriber;
  // The URLs the application was started with, and whether setup ran.
  std::vector<std::string> launch_links;
  bool started = false;

  std::mutex mutex;  // guards the two maps
  std::map<std::string, std::shared_ptr<WindowBackend>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<ViewBackend>, std::less<>> views;
};

namespace gtk {

// The one way onto the main thread: queues `work` on the default main
// context. False when the loop is gone.
bool post(const std::shared_ptr<ShellBackend>& shell, std::function<void()> work);

bool on_main_thread(const ShellBackend& shell);

// Runs `step` on the main thread and waits for its result, at once when
// called there. Waits at most 10 s.
template <class R>
Result<R> on_main(const std::shared_ptr<ShellBackend>& shell, std::function<Result<R>()> step) {
  if (!shell) return error("the application is gone");
  if (on_main_thread(*shell)) return step();
  auto [tx, rx] = channel<Result<R>>();
  if (!post(shell, [tx = std::move(tx), step = std::move(step)] { tx.send(step()); }))
    return error("the application is closing");
  auto got = rx.recv_timeout(std::chrono::seconds(10));
  if (!got.ok()) return error("the main thread did not answer in time");
  return std::move(*got.value);
}

// A handle to the application from inside the backend.
std::optional<ShellHandle> handle_of(const std::shared_ptr<ShellBackend>& shell);

// What a view's pages get besides the page's own scripts. Every view made
// here has a content manager of its own, and so a bridge that knows which
// view, and which window, each call comes from: the access table decides it
// by that view's window label and current URL.
enum class ViewScripts {
  // The invoke function, the components' page scripts and the window's
  // scripts (a window's main view).
  page,
  // The invoke function only: a view inside a window that shows pages that
  // are not the service's (a child view such as "preview"). Make it with
  // make_view(shell, "preview", "main", spec, ViewScripts::bridge_only),
  // put its `view` widget where it belongs and add it to `shell->views`.
  bridge_only,
};

// Parts of the backend, by file.
void ensure_context(const std::shared_ptr<ShellBackend>& shell);             // view.cpp
std::shared_ptr<ViewBackend> make_view(const std::shared_ptr<ShellBackend>& shell,
                                       const std::string& label, const std::string& window_label,
                                       WindowSpec& spec,
                                       ViewScripts kind = ViewScripts::page);  // view.cpp
void install_bridge(const std::shared_ptr<ViewBackend>& view,
                    WebKitUserContentManager* ucm);                            // bridge.cpp
std::map<std::string, std::function<void(Call&)>, std::less<>> component_commands(
    const std::vector<ComponentSpec>& components);                             // components.cpp
std::vector<std::string> component_page_scripts(const std::vector<ComponentSpec>& components);
void save_window_states(ShellBackend& shell);                                  // window.cpp
// Adds the application menu as a bar that shows on Alt.
void add_menu_bar(const std::shared_ptr<ShellBackend>& shell,
                  const std::shared_ptr<WindowBackend>& w);                   // menubar.cpp
// Puts the bar below the page's title strip and below the window's buttons
// as they are laid out now.
void place_menu_bar(WindowBackend& w);                                        // menubar.cpp
// "CmdOrCtrl+=" and the like; false when the text names no key.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods);  // shell.cpp
// Adds the window's own buttons over its page, in the system's layout.
void add_window_buttons(const std::shared_ptr<WindowBackend>& w, int width);  // buttons.cpp
// Applies the layout held in the window to its buttons.
void apply(WindowBackend& w);                                                 // buttons.cpp
// A top-level window, with an empty, never shown title bar when the page
// draws its own.
GtkWindow* new_toplevel(bool overlay_title_bar);                               // window.cpp
// The frame the user sees (content, shown title bar, the window manager's
// frame), without the invisible margins of client-side decorations.
std::pair<int, int> frame_size(const WindowBackend& w);                        // window.cpp
void attach_accelerators(ShellBackend& shell, GtkWindow* window);              // shell.cpp
// Runs a modal dialog, then destroys it; the answer. Safe when the dialog
// goes with its parent during the run.
int run_dialog(GtkDialog* dialog);
// Ends every modal dialog's run, as if each was closed (on quitting).
void close_running_dialogs();                                             // shell.cpp
// Valid UTF-8 for GTK, which refuses anything else.
std::string to_display_text(const std::string& text);                          // shell.cpp

}  // namespace gtk
}  // namespace platform
