// Child views: web views laid over a window's main view in its GtkOverlay.
// The overlay asks where each child goes ("get-child-position"); a child
// view answers with the rectangle the program set, in logical pixels from
// the content's top-left corner. (A size request alone would not do: a web
// view's natural size follows its page and can keep it larger.)

#include <algorithm>
#include <cmath>

#include "platform/gtk/backend.h"
#include "platform/log.h"

namespace platform {

namespace gtk {

namespace {

constexpr const char RECT_KEY[] = "zarvo-child-rect";
constexpr const char POSITIONED_KEY[] = "zarvo-child-positions";

Rect* rect_of(GtkWidget* widget) {
  return static_cast<Rect*>(g_object_get_data(G_OBJECT(widget), RECT_KEY));
}

// The part of the rectangle inside the overlay. WebKit paints nothing at all
// for a view that reaches past its window's content, so a preview that is
// partly scrolled out shows its visible part, in a smaller viewport.
GdkRectangle visible_part(const Rect& r, int width, int height) {
  auto edge = [](double v) {
    if (!std::isfinite(v)) return 0.0;
    return std::clamp(v, -1e6, 1e6);
  };
  double x0 = std::max(0.0, edge(r.x)), y0 = std::max(0.0, edge(r.y));
  double x1 = std::min<double>(width, edge(r.x) + std::max(0.0, edge(r.width)));
  double y1 = std::min<double>(height, edge(r.y) + std::max(0.0, edge(r.height)));
  GdkRectangle a;
  a.x = static_cast<int>(std::lround(std::min<double>(x0, std::max(0, width - 1))));
  a.y = static_cast<int>(std::lround(std::min<double>(y0, std::max(0, height - 1))));
  a.width = std::max(1, static_cast<int>(std::lround(x1 - x0)));
  a.height = std::max(1, static_cast<int>(std::lround(y1 - y0)));
  return a;
}

gboolean child_position_cb(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                           gpointer) {
  Rect* r = rect_of(widget);
  if (!r) return FALSE;  // another overlay child: GTK's own placement
  *allocation = visible_part(*r, gtk_widget_get_allocated_width(GTK_WIDGET(overlay)),
                             gtk_widget_get_allocated_height(GTK_WIDGET(overlay)));
  return TRUE;
}

template <class F>
Status on_view(const std::shared_ptr<ViewBackend>& v, F step) {
  auto r = on_main<bool>(v->shell.lock(), [v, step]() -> Result<bool> {
    if (!v->view) return error("the view " + v->label + " is closed");
    step(GTK_WIDGET(v->view));
    return true;
  });
  if (!r) return r.error();
  return {};
}

// Changes a child's rectangle and lays the overlay out again.
template <class F>
Status change_rect(const std::shared_ptr<ViewBackend>& v, F change) {
  return on_view(v, [change](GtkWidget* widget) {
    Rect* r = rect_of(widget);
    if (!r) return;  // not a child view: nothing to place
    change(*r);
    gtk_widget_queue_resize(widget);
  });
}

// The view went with its window or by close(): forget it.
void child_destroyed_cb(GtkWidget*, gpointer data) {
  auto v = static_cast<std::weak_ptr<ViewBackend>*>(data)->lock();
  if (!v) return;
  v->view = nullptr;
  if (auto shell = v->shell.lock()) {
    std::lock_guard lock(shell->mutex);
    if (auto it = shell->views.find(v->label); it != shell->views.end() && it->second == v)
      shell->views.erase(it);
  }
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ViewBackend>*>(data); }

}  // namespace

}  // namespace gtk

Result<PageView> ShellHandle::add_child_view(const PageWindow& window, const std::string& label,
                                             const Url& url, Rect rect) const {
  auto shell = core_->backend;
  auto w = window.backend();
  return gtk::on_main<PageView>(shell, [shell, w, label, url, rect]() -> Result<PageView> {
    if (!w->window || !w->overlay) return error("the window " + w->label + " is closed");
    {
      std::lock_guard lock(shell->mutex);
      if (shell->views.count(label)) return error("a view " + label + " exists already");
    }
    // No page scripts or hooks of the window, nor the components' scripts. The
    // bridge comes with every view, so its pages get the invoke function
    // and the access table decides their calls.
    WindowSpec plain;
    auto v = gtk::make_view(shell, label, w->label, plain, gtk::ViewScripts::bridge_only);
    if (!v->view) return error("the web view could not be created");
    GtkWidget* widget = GTK_WIDGET(v->view);
    g_object_set_data_full(G_OBJECT(widget), gtk::RECT_KEY, new Rect(rect),
                           [](gpointer p) { delete static_cast<Rect*>(p); });
    if (!g_object_get_data(G_OBJECT(w->overlay), gtk::POSITIONED_KEY)) {
      g_signal_connect(w->overlay, "get-child-position", G_CALLBACK(gtk::child_position_cb), nullptr);
      g_object_set_data(G_OBJECT(w->overlay), gtk::POSITIONED_KEY, GINT_TO_POINTER(1));
    }
    g_signal_connect_data(widget, "destroy", G_CALLBACK(gtk::child_destroyed_cb),
                          new std::weak_ptr<ViewBackend>(v), gtk::free_weak, GConnectFlags(0));
    gtk_overlay_add_overlay(w->overlay, widget);
    {
      std::lock_guard lock(shell->mutex);
      shell->views[label] = v;
    }
    gtk_widget_show(widget);
    webkit_web_view_load_uri(v->view, url.text().c_str());
    return PageView(v);
  });
}

Status PageView::set_position(double x, double y) const {
  return gtk::change_rect(backend_, [x, y](Rect& r) {
    r.x = x;
    r.y = y;
  });
}

Status PageView::set_size(double width, double height) const {
  return gtk::change_rect(backend_, [width, height](Rect& r) {
    r.width = width;
    r.height = height;
  });
}

Status PageView::show() const {
  return gtk::on_view(backend_, [](GtkWidget* widget) {
    gtk_widget_show(widget);
    // A place or size set while hidden is laid out only now.
    gtk_widget_queue_resize(widget);
  });
}

Status PageView::hide() const {
  return gtk::on_view(backend_, [](GtkWidget* widget) { gtk_widget_hide(widget); });
}

}  // namespace platform
