#pragma once
// The desktop shell as the program sees it: windows and web views by label,
// managed states, the application's directories and menu, the main thread,
// exit and restart.
//
// One header, two implementations chosen at link time: the GTK/WebKit shell
// (platform/gtk, the app) and the test double (platform/fake, unit tests).
// Each defines the backend structs declared here and the member functions
// marked "backend".
//
// Threads: every function here may be called from any thread unless it says
// otherwise. The backends carry window and view requests to the main thread
// themselves; only the GTK backend touches GTK or WebKit, and only there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_config.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/state.h"
#include "platform/url.h"

namespace platform {

struct Size {
  uint32_t width = 0, height = 0;  // physical pixels
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle of a window's content in logical units, measured from the
// content's top-left corner.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The window's own buttons over the page, when it has no system title bar:
// the title-bar container and the close, minimise and zoom buttons, all in
// the window's coordinates (origin at its top left).
struct WindowButtons {
  Rect container;
  std::array<Rect, 3> buttons;
  friend bool operator==(const WindowButtons&, const WindowButtons&) = default;
};

struct Cookie {
  std::string name, value;
};

// What the shell tells a view's page-load hook.
enum class PageLoad { started, finished };

// A download of a view: first requested (the hook may change the proposed
// destination; returning false cancels it), then finished once, with the
// path it was written to when there is one.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  std::optional<std::filesystem::path> destination;
  bool success = false;  // finished only
};

enum class NewWindow { allow, deny };

enum class WindowEventKind {
  resized,
  moved,
  close_requested,
  destroyed,
  focus_gained,
  focus_lost,
  scale_factor_changed,
  theme_changed,
  drag_drop,
};

// A window event. For close_requested the handler sets `prevent_close` to
// keep the window open.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  bool prevent_close = false;
};

struct ViewBackend;    // backend
struct WindowBackend;  // backend
struct ShellBackend;   // backend

class PageView {
 public:
  explicit PageView(std::shared_ptr<ViewBackend> backend) : backend_(std::move(backend)) {}

  std::string label() const;         // backend
  std::string window_label() const;  // backend
  // Evaluates `script` in the page's top frame. Any thread; the result and a
  // failure are ignored. Build scripts with a JSON encoder, never by pasting
  // page-supplied text.
  void run_page_script(std::string script) const;  // backend
  // The cookies the view holds for `url`, HttpOnly ones included, in the
  // store's order. Blocks until the lookup answers; never call it on the
  // main thread.
  Result<std::vector<Cookie>> cookies(const Url& url) const;  // backend
  // The URL of the page the view currently shows, if any.
  std::optional<Url> url() const;       // backend
  Status set_zoom(double factor) const;  // backend
  Status navigate(const Url& url) const;  // backend
  // A JPEG picture of `rect` (the view's points) of what the view shows,
  // scaled to `width` pixels wide; none when it cannot be taken. `done`
  // runs later, on the main thread; the call itself returns at once.
  void snapshot(Rect rect, double width,
                std::function<void(std::optional<std::string> jpeg)> done) const;  // backend
  Status close() const;                   // backend

  // A child view's place over its window's content (ShellHandle::
  // add_child_view), in logical units, and whether it is shown. Hiding
  // keeps the view and its page.
  Status set_position(double x, double y) const;       // backend
  Status set_size(double width, double height) const;  // backend
  Status show() const;                                  // backend
  Status hide() const;                                  // backend

  const std::shared_ptr<ViewBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<ViewBackend> backend_;
};

class PageWindow {
 public:
  explicit PageWindow(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  std::string label() const;  // backend
  PageView view() const;      // backend: the window's main web view

  Status unminimize() const;  // backend
  Status set_focus() const;   // backend

  // Geometry, in physical pixels. The work area is that of the monitor that
  // holds the window, or none when no monitor is found.
  std::optional<Size> monitor_work_area() const;  // backend
  Result<Size> outer_size() const;                // backend
  Status set_inner_size(Size size) const;         // backend
  Status center() const;                          // backend

  // The title bar's window commands.
  Status start_drag() const;         // backend
  Status toggle_maximize() const;    // backend
  Result<bool> is_maximized() const;  // backend
  Status minimize() const;           // backend
  Status close() const;              // backend

  // Shows, until the window goes, that the app is busy finishing something
  // the user asked for: `note` beside a spinner over the page, which takes
  // no more input. Once per window; later calls change nothing.
  Status show_busy(const std::string& note) const;  // backend

  // The window's own buttons as they are now; none when the window has a
  // system title bar. Main thread only.
  std::optional<WindowButtons> window_buttons() const;  // backend
  Status set_window_buttons(const WindowButtons& layout) const;  // backend

  const std::shared_ptr<WindowBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<WindowBackend> backend_;
};

struct MenuItem {
  std::string id;  // empty for the platform's own items
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+=" style, empty for none
  bool enabled = true;
  std::optional<std::vector<MenuItem>> submenu;
};

struct Menu {
  std::vector<MenuItem> items;
};

// Everything a window is built from. Sizes are logical units. The scripts
// run at document start in the top frame of every page the window loads,
// after the shell's own page scripts and those of its components, in order.
// The hooks run on the main thread.
struct WindowSpec {
  std::string label;
  Url url;
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  // No system title bar: the page fills the window and draws its own.
  bool overlay_title_bar = false;
  // Keep the page running at full speed while the window is in the back.
  bool background_throttling = true;
  std::vector<std::string> scripts;
  std::function<void(const PageView&, PageLoad)> on_page_load;
  // A navigation of the view's top frame, whichever frame started it; true
  // loads it. The hook may act on the URL (open it elsewhere, run a command).
  std::function<bool(const Url&)> on_navigation;
  // A frame's own navigation inside the view; true loads it. It never acts:
  // whatever it accepts must load at the top with no side effect of
  // on_navigation either, as the shell asks it first, before it knows
  // which frame navigates. A view with on_navigation and without this loads
  // nothing in frames; a view with neither hook loads everything.
  std::function<bool(const Url&)> on_frame_navigation;
  // A download of the view; false cancels it. A view without this hook
  // (a child view, a popup window) saves no download at all.
  std::function<bool(const PageView&, DownloadEvent&)> on_download;
  std::function<NewWindow(const Url&)> on_new_window;
};

struct AlertRequest {
  std::string title;
  std::string message;
  std::optional<std::pair<std::string, std::string>> buttons;  // (first, second)
};

// The answer of a modal alert whose first button was chosen; the second
// answers 1001.
inline constexpr int ALERT_FIRST_BUTTON = 1000;

// The buttons an alert shows, in order: one "OK" without a pair, and the
// second text only when it is not empty.
inline std::vector<std::string> alert_button_texts(const AlertRequest& request) {
  if (!request.buttons) return {"OK"};
  std::vector<std::string> texts{request.buttons->first};
  if (!request.buttons->second.empty()) texts.push_back(request.buttons->second);
  return texts;
}

// What every handle shares: the configuration, the managed states and the
// backend. Lives as long as the application.
struct ShellCore {
  config::BuiltinConfig config;
  StateRegistry states;
  std::shared_ptr<ShellBackend> backend;
};

// A cheap, copyable handle to the running application.
class ShellHandle {
 public:
  explicit ShellHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

  const config::BuiltinConfig& config() const { return core_->config; }

  // Registers a managed state; false (and the value dropped) when one of
  // the type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return core_->states.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return core_->states.get<T>();
  }

  std::optional<PageWindow> window(std::string_view label) const;  // backend
  std::optional<PageView> view(std::string_view label) const;      // backend

  // The per-user data directory of the application (the user's data
  // directory joined with the identifier), and the directory of the files
  // shipped beside the executable.
  Result<std::filesystem::path> data_dir() const;      // backend
  Result<std::filesystem::path> resource_dir() const;  // backend

  // Queues `work` for the main thread; false when the event loop is gone.
  bool run_on_main(std::function<void()> work) const;  // backend
  // Ends the event loop and the process with `status`.
  void exit(int status) const;  // backend
  // Starts the executable on disk again in place of this process.
  [[noreturn]] void restart() const;  // backend

  // The platform's default menu, and making a menu the application's menu.
  // Main thread only.
  Result<Menu> default_menu() const;   // backend
  Status set_menu(const Menu& menu) const;  // backend

  // Shows a modal alert and waits for the answer. Main thread only.
  int run_modal_alert(const AlertRequest& request) const;  // backend

  // Builds and shows a window with its web view. Main thread only.
  Result<PageWindow> build_window(WindowSpec spec) const;  // backend

  // Adds a web view labelled `label` to `window`, laid over the window's
  // main view at `rect`, visible, loading `url`. It has the platform's
  // default settings and the shell's invoke function (so the access table
  // decides its calls by the window's label and its page's URL), but none
  // of the window's page scripts or hooks. Fails when a view of that label
  // exists. Any thread.
  Result<PageView> add_child_view(const PageWindow& window, const std::string& label,
                                  const Url& url, Rect rect) const;  // backend

  // The deep-link component: registration, the subscriber of URLs that
  // arrive while the application runs (a JSON array of URL texts), and the
  // URLs the application was started with.
  Status add_deep_link_source() const;                                 // backend
  void on_deep_links(std::function<void(std::string payload)> subscriber) const;  // backend
  Result<std::optional<std::vector<Url>>> deep_link_launch_urls() const;  // backend

  // Opens `url` with the system's default handler (the link opener).
  Status open_with_system(const std::string& url) const;  // backend

  const std::shared_ptr<ShellCore>& core() const { return core_; }

 private:
  std::shared_ptr<ShellCore> core_;
};

}  // namespace platform
