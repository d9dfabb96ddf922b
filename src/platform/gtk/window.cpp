// Windows: building one with its view, geometry, the title bar's window
// commands, window events and the window-state component.

#include <fstream>

#include "platform/gtk/backend.h"
#include "platform/log.h"

namespace platform {

namespace gtk {

namespace {

std::shared_ptr<ShellBackend> shell_of(const std::shared_ptr<WindowBackend>& w) {
  return w->shell.lock();
}

// Passes the event by reference so the handler can write back into it; delete_cb reads
// prevent_close after the call. Does nothing once the shell, its window-event handler or its
// handle is gone.
void deliver(const std::shared_ptr<WindowBackend>& w, WindowEvent& event) {
  auto shell = shell_of(w);
  if (!shell || !shell->handlers.window_event) return;
  if (auto handle = handle_of(shell)) shell->handlers.window_event(*handle, PageWindow(w), event);
}

// For events that carry only their kind; whatever the handler writes into the temporary event is
// dropped.
void deliver(const std::shared_ptr<WindowBackend>& w, WindowEventKind kind) {
  WindowEvent event{kind};
  deliver(w, event);
}

// Signal data: a weak reference, freed with the connection.
struct WindowRef {
  // Weak so that a connected signal never keeps the window backend alive; each callback locks it
  // and returns early once the backend is gone.
  std::weak_ptr<WindowBackend> window;
};
// GLib calls this destroy notifier when the connection is dropped, so the WindowRef made for that
// connection is deleted then.
void free_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }
std::shared_ptr<WindowBackend> lock(gpointer data) {
  return static_cast<WindowRef*>(data)->window.lock();
}
// Each connection gets its own heap WindowRef, owned by the connection and released through
// free_ref.
template <class F>
void connect(gpointer instance, const char* signal, F callback,
             const std::shared_ptr<WindowBackend>& w) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WindowRef{w}, free_ref,
                        GConnectFlags(0));
}

// A window that is not realized yet has no GdkWindow and counts as normal, so its first configure
// event records its geometry.
bool is_normal(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return true;
  auto state = gdk_window_get_state(gdk);
  return !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                    GDK_WINDOW_STATE_ICONIFIED));
}

// Size and position are stored only in the normal state, so saved state keeps the size to return
// to after unmaximizing. Because resized and moved compare against those stored values, a
// maximized window can report them again on every configure event. Returning FALSE lets the
// default handling run.
gboolean configure_cb(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto w = lock(data);
  if (!w) return FALSE;
  int width, height, x, y;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  bool resized = width != w->width || height != w->height;
  bool moved = x != w->x || y != w->y;
  if (is_normal(GTK_WINDOW(widget))) {
    w->width = width;
    w->height = height;
    w->x = x;
    w->y = y;
    w->placed = true;
  }
  // A pending set_inner_size request is cleared only when the window reports exactly that size; if
  // the window system gives a different size, for example to meet the minimum, frame_size keeps
  // correcting by the request.
  if (w->requested_size && *w->requested_size == std::make_pair(width, height))
    w->requested_size.reset();
  if (resized) deliver(w, WindowEventKind::resized);
  if (moved) deliver(w, WindowEventKind::moved);
  return FALSE;
}

gboolean focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto w = lock(data)) deliver(w, WindowEventKind::focus_gained);
  return FALSE;
}
gboolean focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto w = lock(data)) deliver(w, WindowEventKind::focus_lost);
  return FALSE;
}
void scale_cb(GObject*, GParamSpec*, gpointer data) {
  if (auto w = lock(data)) deliver(w, WindowEventKind::scale_factor_changed);
}
void theme_cb(GObject*, GParamSpec*, gpointer data) {
  if (auto w = lock(data)) deliver(w, WindowEventKind::theme_changed);
}

// Returning TRUE keeps the window open; the handler asks for that by setting prevent_close. States
// are saved while the window is still registered and still has its GtkWindow, so it is part of the
// save.
gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = lock(data);
  if (!w) return FALSE;
  WindowEvent event{WindowEventKind::close_requested};
  deliver(w, event);
  if (event.prevent_close) return TRUE;
  if (auto shell = shell_of(w)) save_window_states(*shell);
  return FALSE;
}

// The GTK pointers are cleared first, so with_window reports the window closed and
// save_window_states skips it. The window and its main view then leave the shell maps under the
// mutex, and destroyed is delivered after the lock is released.
void destroy_cb(GtkWidget*, gpointer data) {
  auto w = lock(data);
  if (!w) return;
  w->window = nullptr;
  w->overlay = nullptr;
  // Only the view's widget pointer is cleared; its backend object stays alive while anything holds
  // it.
  if (w->view) w->view->view = nullptr;
  if (auto shell = shell_of(w)) {
    std::lock_guard lock(shell->mutex);
    shell->windows.erase(w->label);
    if (w->view) shell->views.erase(w->view->label);
  }
  deliver(w, WindowEventKind::destroyed);
}

std::filesystem::path state_file(const ShellBackend& shell) {
  return shell.data_dir / WINDOW_STATE_FILE;
}

// A missing or unreadable file, malformed JSON, or JSON that is not an object all give an empty
// object, so the next save writes a fresh file instead of failing. With exceptions off, a parse
// error yields a discarded value, which is not an object.
Json read_states(const ShellBackend& shell) {
  std::ifstream in(state_file(shell));
  if (!in) return Json::object();
  Json states = Json::parse(in, nullptr, false);
  return states.is_object() ? states : Json::object();
}

// A saved position is used only while it is on one of the monitors.
bool on_a_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    // The test is half-open: a monitor at x 0 with width 1920 covers x 0 to 1919, so a saved x of
    // 1920 falls on the next monitor or on none.
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

// Applies only the parts enabled in window_state_flags. The size goes back through width and
// height for the caller's default size, while position and maximize act on the window directly.
// Values that are missing, not integers or not positive leave the spec's values in place.
void restore_state(const ShellBackend& shell, WindowBackend& w, int& width, int& height) {
  if (!shell.window_state) return;
  Json saved = read_states(shell);
  if (!saved.contains(w.label) || !saved[w.label].is_object()) return;
  const Json& s = saved[w.label];
  auto number = [&](const char* key) -> std::optional<int> {
    if (!s.contains(key) || !s[key].is_number_integer()) return std::nullopt;
    return s[key].get<int>();
  };
  uint32_t flags = shell.window_state_flags;
  if (flags & WINDOW_STATE_SIZE) {
    auto sw = number("width"), sh = number("height");
    if (sw && sh && *sw > 0 && *sh > 0) width = *sw, height = *sh;
  }
  if (flags & WINDOW_STATE_POSITION) {
    auto sx = number("x"), sy = number("y");
    // Restored only when the saved top-left corner lies on a present monitor; otherwise the window
    // manager places the window.
    if (sx && sy && on_a_monitor(*sx, *sy)) gtk_window_move(w.window, *sx, *sy);
  }
  if ((flags & WINDOW_STATE_MAXIMIZED) && s.value("maximized", false))
    gtk_window_maximize(w.window);
}

struct Geometry {
  GdkRectangle work_area;
  int scale = 1;
};

// Gives nullopt before the window is realized or when no monitor is found. The work area is in
// logical pixels, and scale is the monitor's integer factor.
std::optional<Geometry> monitor_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  Geometry g;
  gdk_monitor_get_workarea(monitor, &g.work_area);
  g.scale = gdk_monitor_get_scale_factor(monitor);
  return g;
}

}  // namespace

// The window's visible frame, in logical pixels: the window manager's frame
// (none for client-side decorations) around the content and a shown title
// bar. A window with client-side decorations keeps an invisible margin for
// its shadow and resize edges around what the user sees; the X window, and
// so gdk_window_get_frame_extents, counts it, and a window that fits the
// screen would look too large.
std::pair<int, int> frame_size(const WindowBackend& w) {
  // A null GdkWindow, before realization, leaves the window manager's border out of the sum.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  // Without the decorations' margins and without a title bar.
  int inner_w, inner_h;
  gtk_window_get_size(w.window, &inner_w, &inner_h);
  int frame_w = inner_w, frame_h = inner_h;
  GtkWidget* bar = gtk_window_get_titlebar(w.window);
  if (bar && gtk_widget_get_visible(bar)) frame_h += gtk_widget_get_allocated_height(bar);
  if (gdk) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    frame_w += frame.width - gdk_window_get_width(gdk);
    frame_h += frame.height - gdk_window_get_height(gdk);
  }
  // Worked case: content 800x600 with a request for 1024x768 grows the frame by 224x168, giving
  // the frame size the new content will have.
  if (w.requested_size) {
    // A resize the window system has not applied yet: the frame keeps its
    // border around the new content size.
    frame_w += w.requested_size->first - inner_w;
    frame_h += w.requested_size->second - inner_h;
  }
  return {frame_w, frame_h};
}

GtkWindow* new_toplevel(bool overlay_title_bar) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (overlay_title_bar) {
    // An empty title bar: GTK draws the window's frame and resize edges
    // itself, and the page fills the window and draws its own title bar.
    // The bar is never shown, so it takes no room.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // Keeps gtk_widget_show_all in build_window from showing the empty bar.
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(widget), bar);
  }
  return GTK_WINDOW(widget);
}

namespace {

// Runs a window step on the main thread with the live GtkWindow.
template <class R>
Result<R> with_window(const std::shared_ptr<WindowBackend>& w,
                      std::function<Result<R>(WindowBackend&)> step) {
  // The closed check runs on the main thread, where destroy_cb clears window. The lambda holds w
  // by shared_ptr, which keeps the backend alive until the step has run.
  return on_main<R>(w->shell.lock(), [w, step = std::move(step)]() -> Result<R> {
    if (!w->window) return error("the window " + w->label + " is closed");
    return step(*w);
  });
}

// Keeps only the error of a step and drops its bool value.
Status status_of(const Result<bool>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

// Merges into the saved file, so entries of windows that are not open keep their old values. A
// window is skipped when it has no GtkWindow or has never had a normal-state configure event. The
// file is read before the mutex is taken and written after it is released. Failures are logged,
// not returned.
void save_window_states(ShellBackend& shell) {
  if (!shell.window_state) return;
  Json states = read_states(shell);
  {
    std::lock_guard lock(shell.mutex);
    for (auto& [label, w] : shell.windows) {
      if (!w->window || !w->placed) continue;
      Json s = Json::object();
      uint32_t flags = shell.window_state_flags;
      if (flags & WINDOW_STATE_SIZE) s["width"] = w->width, s["height"] = w->height;
      if (flags & WINDOW_STATE_POSITION) s["x"] = w->x, s["y"] = w->y;
      // The maximized flag comes from GTK at save time; size and position are the last
      // normal-state values.
      if (flags & WINDOW_STATE_MAXIMIZED) s["maximized"] = gtk_window_is_maximized(w->window) != 0;
      states[label] = s;
    }
  }
  std::error_code ec;
  // The error is ignored here; a missing directory shows up as a failed write of the temporary
  // file.
  std::filesystem::create_directories(shell.data_dir, ec);
  auto path = state_file(shell);
  auto temp = path;
  // Writing to a temporary file and renaming it over the old one means a failed write leaves the
  // previous file whole.
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << write_json(states);
    if (!out) {
      log_line("shell", "window state not saved: cannot write " + temp.string());
      return;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) log_line("shell", "window state not saved: " + ec.message());
}

}  // namespace gtk

// Must run on the main thread, and the label must be unused among the shell's windows. The view is
// made before any GTK window, so a failure leaves nothing behind. restore_state runs before
// set_default_size because it can replace width and height, and it moves or maximizes the window
// directly. Window and view are registered before the widget is shown and the page is loaded.
Result<PageWindow> ShellHandle::build_window(WindowSpec spec) const {
  auto shell = core_->backend;
  if (!gtk::on_main_thread(*shell)) return error("windows are built on the main thread");
  {
    std::lock_guard lock(shell->mutex);
    if (shell->windows.count(spec.label)) return error("a window " + spec.label + " exists already");
  }
  gtk::ensure_context(shell);
  auto w = std::make_shared<WindowBackend>();
  w->label = spec.label;
  w->shell = shell;
  w->view = gtk::make_view(shell, spec.label, spec.label, spec);
  // On this early return nothing has been registered, and w is dropped with the view.
  if (!w->view->view) return error("the web view could not be created");

  w->window = gtk::new_toplevel(spec.overlay_title_bar);
  GtkWidget* widget = GTK_WIDGET(w->window);
  gtk_window_set_application(w->window, shell->app);
  gtk_window_set_title(w->window, gtk::to_display_text(spec.title).c_str());
  // Only the minimum size is hinted; the other fields stay zero and are ignored, since only
  // GDK_HINT_MIN_SIZE is passed.
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(spec.min_width);
  hints.min_height = static_cast<int>(spec.min_height);
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  int width = static_cast<int>(spec.width), height = static_cast<int>(spec.height);
  gtk::restore_state(*shell, *w, width, height);
  gtk_window_set_default_size(w->window, width, height);
  // The content is an overlay: the main view fills it, and child views
  // (ShellHandle::add_child_view) are laid over it.
  GtkWidget* overlay = gtk_overlay_new();
  w->overlay = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view->view));
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  // The width passed here is the restored one when saved state replaced the spec's width.
  if (spec.overlay_title_bar) gtk::add_window_buttons(w, width);
  gtk::add_menu_bar(shell, w);
  gtk::attach_accelerators(*shell, w->window);

  gtk::connect(widget, "configure-event", gtk::configure_cb, w);
  gtk::connect(widget, "focus-in-event", gtk::focus_in_cb, w);
  gtk::connect(widget, "focus-out-event", gtk::focus_out_cb, w);
  gtk::connect(widget, "notify::scale-factor", gtk::scale_cb, w);
  gtk::connect(widget, "delete-event", gtk::delete_cb, w);
  // The theme handler is connected to the settings, which outlive the window; that connection
  // stays after the window is destroyed, and its callback returns early once the backend is gone.
  gtk::connect(widget, "destroy", gtk::destroy_cb, w);
  // The theme belongs to the settings, which outlive the window.
  g_signal_connect_data(gtk_settings_get_default(), "notify::gtk-theme-name",
                        G_CALLBACK(gtk::theme_cb), new gtk::WindowRef{w}, gtk::free_ref,
                        GConnectFlags(0));
  {
    std::lock_guard lock(shell->mutex);
    shell->windows[w->label] = w;
    shell->views[w->view->label] = w->view;
  }
  gtk_widget_show_all(widget);
  // The page starts loading only after the window and its view are shown and registered.
  webkit_web_view_load_uri(w->view->view, spec.url.text().c_str());
  return PageWindow(w);
}

std::string PageWindow::label() const { return backend_->label; }
PageView PageWindow::view() const { return PageView(backend_->view); }

// Like every window command below, it runs on the main thread through with_window and gives an
// error once the window is closed.
Status PageWindow::unminimize() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    gtk_window_deiconify(w.window);
    return true;
  }));
}

Status PageWindow::set_focus() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    gtk_window_present(w.window);
    return true;
  }));
}

// Converts the logical work area to device pixels: 1920x1080 at scale 2 gives 3840x2160. Any
// error, including a closed window, becomes nullopt.
std::optional<Size> PageWindow::monitor_work_area() const {
  auto r = gtk::with_window<std::optional<Size>>(
      backend_, [](WindowBackend& w) -> Result<std::optional<Size>> {
        auto g = gtk::monitor_of(w.window);
        if (!g) return std::optional<Size>();
        return std::optional<Size>(Size{uint32_t(g->work_area.width * g->scale),
                                        uint32_t(g->work_area.height * g->scale)});
      });
  return r ? *r : std::nullopt;
}

Result<Size> PageWindow::outer_size() const {
  return gtk::with_window<Size>(backend_, [](WindowBackend& w) -> Result<Size> {
    // The frame is in logical pixels, so multiplying by the widget's scale gives device pixels.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    auto [fw, fh] = gtk::frame_size(w);
    return Size{uint32_t(fw * scale), uint32_t(fh * scale)};
  });
}

Status PageWindow::set_inner_size(Size size) const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [size](WindowBackend& w) -> Result<bool> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    // Device pixels are divided by the scale with integer division and clamped to at least 1: 1025
    // at scale 2 gives 512, and 1 at scale 2 gives 1 rather than 0.
    int width = std::max(1, int(size.width) / scale), height = std::max(1, int(size.height) / scale);
    gtk_window_resize(w.window, width, height);
    // Recorded so that frame_size and center use the new size before the window system confirms
    // it; configure_cb clears it when the size arrives.
    w.requested_size = std::make_pair(width, height);
    return true;
  }));
}

// Centers the frame, not the content, in the work area. Area x 0 with width 1920 and a frame of
// 800 gives x = 0 + (1920 - 800) / 2 = 560. A frame larger than the area goes to the area's
// top-left corner.
Status PageWindow::center() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    auto g = gtk::monitor_of(w.window);
    if (!g) return error("the window is on no monitor");
    auto [fw, fh] = gtk::frame_size(w);
    const GdkRectangle& a = g->work_area;
    gtk_window_move(w.window, a.x + std::max(0, (a.width - fw) / 2),
                    a.y + std::max(0, (a.height - fh) / 2));
    return true;
  }));
}

Status PageWindow::start_drag() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    GdkModifierType buttons{};
    // Reads the pointer's position in root-window coordinates together with its button state,
    // which begin_move_drag needs.
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_window_get_screen(w.window)),
                                   pointer, &x, &y, &buttons);
    // The page saw the primary button go down; the drag follows it until
    // the button is released. When it is up again already (a quick click),
    // a drag would stick the window to the pointer and swallow the next
    // press, the second of a double click.
    if (buttons & GDK_BUTTON1_MASK) gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    return true;
  }));
}

Status PageWindow::toggle_maximize() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
    else gtk_window_maximize(w.window);
    return true;
  }));
}

Result<bool> PageWindow::is_maximized() const {
  return gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    return gtk_window_is_maximized(w.window) != 0;
  });
}

Status PageWindow::minimize() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    gtk_window_iconify(w.window);
    return true;
  }));
}

Status PageWindow::close() const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [](WindowBackend& w) -> Result<bool> {
    // Goes through the close request, as the user's own close does.
    gtk_window_close(w.window);
    return true;
  }));
}

Status PageWindow::show_busy(const std::string& note) const {
  return gtk::status_of(gtk::with_window<bool>(backend_, [note](WindowBackend& w) -> Result<bool> {
    // Does nothing when a note is already shown or the overlay is gone, so repeated calls add at
    // most one note.
    if (w.busy_note || !w.overlay) return true;
    // Made once, on the first call from any window, and shared by every note after that.
    static GtkCssProvider* css = [] {
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(
          provider,
          "box.busy-note { background-color: rgba(0,0,0,0.75); color: #ffffff;"
          " border-radius: 8px; padding: 12px 18px; }",
          -1, nullptr);
      return provider;
    }();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    GtkStyleContext* style = gtk_widget_get_style_context(box);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "busy-note");
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_container_add(GTK_CONTAINER(box), spinner);
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(gtk::to_display_text(note).c_str()));
    gtk_overlay_add_overlay(w.overlay, box);
    gtk_widget_show_all(box);
    // The page takes no more input; the window's own buttons and the menu
    // stay, and a close from them meets the close rule.
    if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(w.overlay)))
      gtk_widget_set_sensitive(page, FALSE);
    w.busy_note = box;
    return true;
  }));
}

}  // namespace platform
