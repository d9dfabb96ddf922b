#pragma once
// The test double of the shell. It keeps what the program asked of it
// (scripts per view, navigations, zoom, alerts, exits, main-thread work) so
// that unit tests can look, and lets tests set what the shell would report
// (cookies, current URLs, geometry, the alert answer).
//
// Work sent to the main thread is queued; `run_main_tasks` runs it on the
// calling thread, which plays the main thread.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform::fake {

struct ViewState {
  std::string label, window_label;
  std::optional<Url> url;
  std::vector<std::string> scripts;   // run_page_script, in order
  std::vector<std::string> navigations;
  std::vector<double> zooms;
  std::vector<Cookie> cookies;
  bool cookie_lookup_fails = false;
  // Snapshots asked for (rectangle, width), and the picture the double
  // answers with at once (none: no picture).
  std::vector<std::pair<Rect, double>> snapshots;
  std::optional<std::string> snapshot_jpeg = std::string("\xff\xd8 fake jpeg \xff\xd9");
  bool closed = false;
  // Child views: their place and visibility, every request in order
  // ("navigate", "position", "size", "show", "hide", "close") and the
  // requests that fail.
  std::optional<Rect> rect;
  bool visible = true;
  std::vector<std::string> requests;
  std::vector<std::string> failing;
};

// The double's layout of a window's own buttons before any placement: a
// 28-unit title-bar container and 14-unit buttons 20 units apart.
inline constexpr WindowButtons SYSTEM_BUTTONS{
    {0, 0, 1372, 28}, {{{8, 7, 14, 14}, {28, 7, 14, 14}, {48, 7, 14, 14}}}};

struct WindowState {
  std::string label;
  std::string view_label;
  Size outer{1372, 876};
  std::optional<Size> work_area = Size{1920, 1080};
  std::optional<Size> inner_size_set;
  bool maximized = false;
  std::vector<std::string> calls;  // "unminimize", "focus", "center", "show_busy NOTE", ...
  // The window's own buttons, laid out as the double's system does.
  std::optional<WindowButtons> buttons = SYSTEM_BUTTONS;
  std::optional<WindowSpec> spec;  // when built through build_window
};

struct ShellState {
  std::filesystem::path data_dir, resource_dir;
  bool data_dir_fails = false;
  bool resource_dir_fails = false;
  std::deque<std::function<void()>> main_queue;
  bool loop_gone = false;
  std::vector<AlertRequest> alerts;
  int alert_answer = ALERT_FIRST_BUTTON;
  std::vector<int> exits;
  int restarts = 0;
  // The real restart never returns. The double throws `Restarted` to the
  // caller; set, it parks the calling thread for good instead, for a
  // restart made on a thread of the program's own (after a recording),
  // where nothing could catch it.
  bool restart_parks = false;
  Menu default_menu;
  std::optional<Menu> app_menu;
  bool build_window_fails = false;
  bool add_child_view_fails = false;
  // Geometry given to windows made by build_window.
  Size new_window_outer{1372, 876};
  std::optional<Size> new_window_work_area = Size{1920, 1080};
  // The deep-link component.
  bool deep_link_added = false;
  bool deep_link_add_fails = false;
  std::function<void(std::string)> deep_link_subscriber;
  std::optional<std::vector<Url>> launch_urls;
  bool launch_urls_fail = false;
  std::vector<std::string> opened;  // open_with_system
  // Every step the program asked of the shell, in order ("build_window main",
  // "deep_link_subscribe", "deep_link_launch_urls", ...).
  std::vector<std::string> log;
};

// A shell with no windows. `data_dir` defaults to a fresh temporary folder.
ShellHandle make_shell(config::BuiltinConfig config = config::build_config(),
                       std::optional<std::filesystem::path> data_dir = std::nullopt);

// A window with its main web view (labelled like the window unless given),
// showing `url`.
PageWindow add_window(const ShellHandle& shell, std::string label,
                      std::string url = "https://zarvo.email/signin",
                      std::string view_label = "");

// Locked access to the double's records.
void with_shell(const ShellHandle& shell, const std::function<void(ShellState&)>& step);
void with_view(const PageView& view, const std::function<void(ViewState&)>& step);
void with_window(const PageWindow& window, const std::function<void(WindowState&)>& step);

std::vector<std::string> scripts(const PageView& view);

// Runs queued main-thread work, including work queued while it runs; the
// number of items run.
size_t run_main_tasks(const ShellHandle& shell);

// Thrown by ShellHandle::restart in the double.
struct Restarted {};

}  // namespace platform::fake
