// Child views: web views laid over a window's main view in its GtkOverlay,
// placed by margins from the content's top-left corner and sized by their
// size request, in logical pixels.

#include <cmath>

#include "platform/gtk/backend.h"
#include "platform/log.h"

namespace platform {

namespace gtk {

namespace {

int logical(double v) {
  if (!std::isfinite(v) || v < 0) return 0;
  return static_cast<int>(std::lround(std::min(v, 1e6)));
}

void place(GtkWidget* widget, double x, double y) {
  gtk_widget_set_margin_start(widget, logical(x));
  gtk_widget_set_margin_top(widget, logical(y));
}

void resize(GtkWidget* widget, double width, double height) {
  gtk_widget_set_size_request(widget, logical(width), logical(height));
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
    // The platform's defaults: no page scripts or hooks of the window. The
    // bridge comes with every view, so its pages get the invoke function
    // and the access table decides their calls.
    WindowSpec plain;
    auto v = gtk::make_view(shell, label, w->label, plain);
    if (!v->view) return error("the web view could not be created");
    GtkWidget* widget = GTK_WIDGET(v->view);
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    gtk::place(widget, rect.x, rect.y);
    gtk::resize(widget, rect.width, rect.height);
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
  return gtk::on_view(backend_, [x, y](GtkWidget* widget) { gtk::place(widget, x, y); });
}

Status PageView::set_size(double width, double height) const {
  return gtk::on_view(backend_,
                      [width, height](GtkWidget* widget) { gtk::resize(widget, width, height); });
}

Status PageView::show() const {
  return gtk::on_view(backend_, [](GtkWidget* widget) { gtk_widget_show(widget); });
}

Status PageView::hide() const {
  return gtk::on_view(backend_, [](GtkWidget* widget) { gtk_widget_hide(widget); });
}

}  // namespace platform
