/*
 * Stands in for the window shell. A shell is a ShellBackend holding a fake::ShellState and the
 * window and view records keyed by label; PageWindow, PageView and ShellHandle calls read those
 * records or append what was asked to logs in them, and fail when a test has set the matching
 * flag. All records of one shell share a single non-recursive mutex; each call takes it and
 * releases it before running anything the caller passed in, such as a snapshot's completion or a
 * queued main-thread task. Tests build shells with make_shell and add_window, change state through
 * the with_ functions, and drain queued work with run_main_tasks.
 */
#include "platform/fake/fake_shell.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

namespace platform {

// The double's backends: plain records behind one mutex per shell. Windows
// and views share the mutex but not the shell, which owns them.
struct ShellBackend {
  // Shared by the shell's windows and views, so one lock orders every change within a shell, while
  // different shells do not block each other.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  fake::ShellState state;
  // std::less<> lets lookups take a string_view label without building a string.
  std::map<std::string, std::shared_ptr<WindowBackend>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<ViewBackend>, std::less<>> views;
};

struct WindowBackend {
  std::shared_ptr<std::mutex> mutex;
  // Weak, since the shell already owns the window through its map; view() turns it back into the
  // shell to find the window's view.
  std::weak_ptr<ShellBackend> shell;
  fake::WindowState state;
};

struct ViewBackend {
  std::shared_ptr<std::mutex> mutex;
  fake::ViewState state;
};

namespace {
template <class F>
auto locked(const std::shared_ptr<std::mutex>& mutex, F&& step) {
  // The mutex is held for all of `step`, which therefore must not call into any record of the same
  // shell.
  std::lock_guard lock(*mutex);
  return step();
}
}  // namespace

// PageView

std::string PageView::label() const {
  return locked(backend_->mutex, [&] { return backend_->state.label; });
}
std::string PageView::window_label() const {
  return locked(backend_->mutex, [&] { return backend_->state.window_label; });
}
void PageView::run_page_script(std::string script) const {
  locked(backend_->mutex, [&] { backend_->state.scripts.push_back(std::move(script)); });
}
Result<std::vector<Cookie>> PageView::cookies(const Url&) const {
  return locked(backend_->mutex, [&]() -> Result<std::vector<Cookie>> {
    if (backend_->state.cookie_lookup_fails) return error("cookie lookup failed");
    return backend_->state.cookies;
  });
}
std::optional<Url> PageView::url() const {
  return locked(backend_->mutex, [&] { return backend_->state.url; });
}
Status PageView::set_zoom(double factor) const {
  return locked(backend_->mutex, [&]() -> Status {
    backend_->state.zooms.push_back(factor);
    return {};
  });
}
void PageView::snapshot(Rect rect, double width,
                        std::function<void(std::optional<std::string>)> done) const {
  // The completion runs after the lock is released, at once on the calling thread, so it may call
  // back into this view.
  auto jpeg = locked(backend_->mutex, [&] {
    backend_->state.snapshots.emplace_back(rect, width);
    return backend_->state.snapshot_jpeg;
  });
  done(std::move(jpeg));
}

namespace {
// Records a request of a view; a request listed in `failing` fails and
// changes nothing.
template <class F>
Status view_request(const std::shared_ptr<ViewBackend>& v, const char* name, F&& change) {
  // The name is logged before the failure check: with "show" in `failing`, show() is logged,
  // returns "show failed", and `visible` keeps its value.
  return locked(v->mutex, [&]() -> Status {
    v->state.requests.emplace_back(name);
    for (const auto& f : v->state.failing)
      if (f == name) return error(std::string(name) + " failed");
    change(v->state);
    return {};
  });
}
}  // namespace

Status PageView::navigate(const Url& url) const {
  return view_request(backend_, "navigate", [&](fake::ViewState& s) {
    s.navigations.push_back(url.text());
    s.url = url;
  });
}
Status PageView::close() const {
  return view_request(backend_, "close", [](fake::ViewState& s) { s.closed = true; });
}
Status PageView::set_position(double x, double y) const {
  return view_request(backend_, "position", [&](fake::ViewState& s) {
    // With no rect yet, the position is set on a default Rect's size; set_size below keeps the
    // position the same way.
    Rect r = s.rect.value_or(Rect{});
    s.rect = Rect{x, y, r.width, r.height};
  });
}
Status PageView::set_size(double width, double height) const {
  return view_request(backend_, "size", [&](fake::ViewState& s) {
    Rect r = s.rect.value_or(Rect{});
    s.rect = Rect{r.x, r.y, width, height};
  });
}
Status PageView::show() const {
  return view_request(backend_, "show", [](fake::ViewState& s) { s.visible = true; });
}
Status PageView::hide() const {
  return view_request(backend_, "hide", [](fake::ViewState& s) { s.visible = false; });
}

// PageWindow

namespace {
Status record_call(const std::shared_ptr<WindowBackend>& w, const char* name) {
  return locked(w->mutex, [&]() -> Status {
    // Each window call made through this helper succeeds after appending its name to `calls`.
    w->state.calls.emplace_back(name);
    return {};
  });
}
}  // namespace

std::string PageWindow::label() const {
  return locked(backend_->mutex, [&] { return backend_->state.label; });
}
PageView PageWindow::view() const {
  // The shell is taken from the weak pointer before the mutex; at() throws std::out_of_range when
  // no view is registered under the window's view label, and a closed view is still returned.
  auto shell = backend_->shell.lock();
  return locked(backend_->mutex,
                [&] { return PageView(shell->views.at(backend_->state.view_label)); });
}
Status PageWindow::unminimize() const { return record_call(backend_, "unminimize"); }
Status PageWindow::set_focus() const { return record_call(backend_, "focus"); }
std::optional<Size> PageWindow::monitor_work_area() const {
  return locked(backend_->mutex, [&] { return backend_->state.work_area; });
}
Result<Size> PageWindow::outer_size() const {
  return locked(backend_->mutex, [&]() -> Result<Size> { return backend_->state.outer; });
}
Status PageWindow::set_inner_size(Size size) const {
  return locked(backend_->mutex, [&]() -> Status {
    backend_->state.inner_size_set = size;
    backend_->state.calls.push_back("set_inner_size");
    return {};
  });
}
Status PageWindow::center() const { return record_call(backend_, "center"); }
Status PageWindow::start_drag() const { return record_call(backend_, "start_drag"); }
Status PageWindow::toggle_maximize() const {
  return locked(backend_->mutex, [&]() -> Status {
    backend_->state.maximized = !backend_->state.maximized;
    backend_->state.calls.push_back("toggle_maximize");
    return {};
  });
}
Result<bool> PageWindow::is_maximized() const {
  return locked(backend_->mutex, [&]() -> Result<bool> { return backend_->state.maximized; });
}
Status PageWindow::minimize() const { return record_call(backend_, "minimize"); }
Status PageWindow::close() const { return record_call(backend_, "close"); }
Status PageWindow::show_busy(const std::string& note) const {
  return locked(backend_->mutex, [&]() -> Status {
    backend_->state.calls.push_back("show_busy " + note);
    return {};
  });
}
std::optional<WindowButtons> PageWindow::window_buttons() const {
  return locked(backend_->mutex, [&] { return backend_->state.buttons; });
}
Status PageWindow::set_window_buttons(const WindowButtons& layout) const {
  return locked(backend_->mutex, [&]() -> Status {
    // Buttons can be changed only when the state already has a layout; a window without one fails
    // and still has none.
    if (!backend_->state.buttons) return error("the window has no buttons of its own");
    backend_->state.buttons = layout;
    return {};
  });
}

// ShellHandle

std::optional<PageWindow> ShellHandle::window(std::string_view label) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> std::optional<PageWindow> {
    // Windows stay findable after close(), which only logs the call; closed views, by contrast,
    // are hidden by view() below.
    auto it = b->windows.find(label);
    if (it == b->windows.end()) return std::nullopt;
    return PageWindow(it->second);
  });
}
std::optional<PageView> ShellHandle::view(std::string_view label) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> std::optional<PageView> {
    auto it = b->views.find(label);
    if (it == b->views.end() || it->second->state.closed) return std::nullopt;
    return PageView(it->second);
  });
}
Result<std::filesystem::path> ShellHandle::data_dir() const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Result<std::filesystem::path> {
    if (b->state.data_dir_fails) return error("no data directory");
    return b->state.data_dir;
  });
}
Result<std::filesystem::path> ShellHandle::resource_dir() const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Result<std::filesystem::path> {
    if (b->state.resource_dir_fails) return error("no resource directory");
    return b->state.resource_dir;
  });
}
bool ShellHandle::run_on_main(std::function<void()> work) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&] {
    // Once the loop is marked gone, the work is dropped and false tells the caller it will never
    // run.
    if (b->state.loop_gone) return false;
    b->state.main_queue.push_back(std::move(work));
    return true;
  });
}
void ShellHandle::exit(int status) const {
  auto& b = core_->backend;
  locked(b->mutex, [&] { b->state.exits.push_back(status); });
}
void ShellHandle::restart() const {
  auto& b = core_->backend;
  // The count is taken and the lock released before parking, so other threads keep using the shell
  // while this one sleeps without end.
  bool park = locked(b->mutex, [&] {
    ++b->state.restarts;
    return b->state.restart_parks;
  });
  if (park)
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  // Without parking, the call ends by throwing fake::Restarted; either way it does not return.
  throw fake::Restarted{};
}
Result<Menu> ShellHandle::default_menu() const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Result<Menu> { return b->state.default_menu; });
}
Status ShellHandle::set_menu(const Menu& menu) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Status {
    b->state.app_menu = menu;
    return {};
  });
}
int ShellHandle::run_modal_alert(const AlertRequest& request) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&] {
    b->state.alerts.push_back(request);
    return b->state.alert_answer;
  });
}

Result<PageView> ShellHandle::add_child_view(const PageWindow& window, const std::string& label,
                                             const Url& url, Rect rect) const {
  auto& b = core_->backend;
  // Read before taking the shell mutex: a window of this shell shares that mutex, and locking it
  // again inside would deadlock.
  std::string window_label = window.label();
  return locked(b->mutex, [&]() -> Result<PageView> {
    // Logged before the failure checks, so failed attempts appear in the log too.
    b->state.log.push_back("add_child_view " + label);
    if (b->state.add_child_view_fails) return error("the view could not be added");
    // A closed view's label can be reused: the new record replaces it in the map.
    if (auto it = b->views.find(label); it != b->views.end() && !it->second->state.closed)
      return error("a view " + label + " exists already");
    auto view = std::make_shared<ViewBackend>();
    view->mutex = b->mutex;
    view->state.label = label;
    view->state.window_label = window_label;
    view->state.url = url;
    // The starting URL counts as the view's first navigation, as navigate() would record it.
    view->state.navigations.push_back(url.text());
    view->state.rect = rect;
    b->views[label] = view;
    return PageView(view);
  });
}

Result<PageWindow> ShellHandle::build_window(WindowSpec spec) const {
  auto& b = core_->backend;
  bool fails = false;
  Size outer;
  std::optional<Size> work_area;
  // Only copies values under the lock; add_window and with_window below take the same mutex
  // themselves, so they must run after it is released.
  locked(b->mutex, [&] {
    b->state.log.push_back("build_window " + spec.label);
    fails = b->state.build_window_fails;
    outer = b->state.new_window_outer;
    work_area = b->state.new_window_work_area;
  });
  // On failure no window is registered, but the attempt is already in the log.
  if (fails) return error("the window could not be built");
  PageWindow window = fake::add_window(*this, spec.label, spec.url.text());
  fake::with_window(window, [&](fake::WindowState& w) {
    w.outer = outer;
    w.work_area = work_area;
    w.spec = std::move(spec);
  });
  return window;
}
Status ShellHandle::add_deep_link_source() const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Status {
    b->state.log.push_back("deep_link_add");
    if (b->state.deep_link_add_fails) return error("deep links are not available");
    b->state.deep_link_added = true;
    return {};
  });
}
void ShellHandle::on_deep_links(std::function<void(std::string)> subscriber) const {
  auto& b = core_->backend;
  locked(b->mutex, [&] {
    b->state.log.push_back("deep_link_subscribe");
    // A later subscription replaces the earlier one; only the last subscriber is kept.
    b->state.deep_link_subscriber = std::move(subscriber);
  });
}
Result<std::optional<std::vector<Url>>> ShellHandle::deep_link_launch_urls() const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Result<std::optional<std::vector<Url>>> {
    b->state.log.push_back("deep_link_launch_urls");
    if (b->state.launch_urls_fail) return error("the launch URLs could not be read");
    return b->state.launch_urls;
  });
}
Status ShellHandle::open_with_system(const std::string& url) const {
  auto& b = core_->backend;
  return locked(b->mutex, [&]() -> Status {
    b->state.opened.push_back(url);
    return {};
  });
}

namespace fake {

ShellHandle make_shell(config::BuiltinConfig config,
                       std::optional<std::filesystem::path> data_dir) {
  auto backend = std::make_shared<ShellBackend>();
  // The program's hooks hold handles of their own shell (a window's
  // handlers, the deep-link subscriber), as in the app, where the shell
  // lives as long as the process. The double keeps every shell it made for
  // the life of the test process likewise, and removes the temporary
  // folders it made when the process exits.
  static auto* made = new std::vector<std::shared_ptr<ShellBackend>>;
  // Allocated and never deleted, so both lists outlive static destruction and the exit handler can
  // still read `folders`.
  static auto* folders = new std::vector<std::filesystem::path>;
  static std::mutex made_mutex;
  // Held to the end of the function, covering both lists and the one-time handler registration.
  std::lock_guard made_lock(made_mutex);
  made->push_back(backend);
  if (!data_dir) {
    std::string templ = (std::filesystem::temp_directory_path() / "zarvo-test-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder; failure throws instead of
    // returning a shell without a data folder.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    data_dir = templ;
    // The exit handler is registered once, with the first temporary folder; shells given a
    // data_dir add no folder and register nothing.
    if (folders->empty()) {
      std::atexit([] {
        std::error_code ignored;
        // The error_code overload does not throw, so a folder that cannot be removed does not stop
        // removal of the rest.
        for (const auto& f : *folders) std::filesystem::remove_all(f, ignored);
      });
    }
    folders->push_back(*data_dir);
  }
  backend->state.data_dir = *data_dir;
  // The resource folder is only named here, under the data folder; nothing creates it.
  backend->state.resource_dir = *data_dir / "resources";
  // A default menu shaped like a desktop application's.
  backend->state.default_menu.items = {
      MenuItem{"", "Zarvo Email", "", true, std::vector<MenuItem>{{"", "About", "", true, {}},
                                                                 {"", "Quit", "", true, {}}}},
      MenuItem{"", "Edit", "", true, std::vector<MenuItem>{{"", "Copy", "", true, {}}}},
      MenuItem{"", "View", "", true, std::vector<MenuItem>{{"", "Full Screen", "", true, {}}}},
  };
  auto core = std::make_shared<ShellCore>();
  core->config = std::move(config);
  core->backend = std::move(backend);
  return ShellHandle(std::move(core));
}

PageWindow add_window(const ShellHandle& shell, std::string label, std::string url,
                      std::string view_label) {
  auto& b = shell.core()->backend;
  // With no view label given, the view takes the window's label.
  if (view_label.empty()) view_label = label;
  auto view = std::make_shared<ViewBackend>();
  view->mutex = b->mutex;
  view->state.label = view_label;
  view->state.window_label = label;
  // A URL that does not parse leaves the view without a URL instead of failing.
  if (auto parsed = Url::parse(url)) view->state.url = *parsed;
  auto window = std::make_shared<WindowBackend>();
  window->mutex = b->mutex;
  window->shell = b;
  window->state.label = label;
  window->state.view_label = view_label;
  locked(b->mutex, [&] {
    // Any window or view already under the same label is replaced.
    b->windows[label] = window;
    b->views[view_label] = view;
  });
  return PageWindow(window);
}

void with_shell(const ShellHandle& shell, const std::function<void(ShellState&)>& step) {
  auto& b = shell.core()->backend;
  // The step runs under the shell's mutex and must not call the shell, its windows or its views.
  locked(b->mutex, [&] { step(b->state); });
}
void with_view(const PageView& view, const std::function<void(ViewState&)>& step) {
  locked(view.backend()->mutex, [&] { step(view.backend()->state); });
}
void with_window(const PageWindow& window, const std::function<void(WindowState&)>& step) {
  locked(window.backend()->mutex, [&] { step(window.backend()->state); });
}

std::vector<std::string> scripts(const PageView& view) {
  // Returns a copy, so the caller can read it after the lock is released.
  return locked(view.backend()->mutex, [&] { return view.backend()->state.scripts; });
}

size_t run_main_tasks(const ShellHandle& shell) {
  auto& b = shell.core()->backend;
  size_t n = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(*b->mutex);
      // Tasks are popped one at a time and run without the lock, so a task may queue more through
      // run_on_main and they run in this same call: a queue holding A, where A queues B, returns
      // 2.
      if (b->state.main_queue.empty()) return n;
      work = std::move(b->state.main_queue.front());
      b->state.main_queue.pop_front();
    }
    work();
    ++n;
  }
}

}  // namespace fake
}  // namespace platform
