// The window's own close, minimise and zoom buttons, for windows without a
// system title bar: three small round buttons in the window's overlay, over
// the page, placed where the program says.

#include "platform/gtk/backend.h"

namespace platform {

namespace gtk {

namespace {

// The system's layout before the first placement, in logical pixels: a
// title-bar container 28 high across the window, 14-pixel buttons 20 apart,
// centred in it.
constexpr double BUTTON_SIZE = 14, BUTTON_SPACING = 20, BAR_HEIGHT = 28, FIRST_BUTTON_X = 8;

constexpr const char BUTTON_CSS[] = R"CSS(
button.window-button {
  min-width: 14px; min-height: 14px; padding: 0; margin: 0; border: none;
  border-radius: 7px; box-shadow: none; background-image: none;
}
button.window-button.close { background-color: #ff5f57; }
button.window-button.minimize { background-color: #febc2e; }
button.window-button.zoom { background-color: #28c840; }
button.window-button:hover { opacity: 0.8; }
)CSS";

struct ButtonRef {
  std::weak_ptr<WindowBackend> window;
  int index;
};

void clicked_cb(GtkButton*, gpointer data) {
  auto* ref = static_cast<ButtonRef*>(data);
  auto w = ref->window.lock();
  if (!w || !w->window) return;
  switch (ref->index) {
    case 0:
      // As the user's own close: through the close request and its rule.
      gtk_window_close(w->window);
      break;
    case 1:
      gtk_window_iconify(w->window);
      break;
    default:
      if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
      else gtk_window_maximize(w->window);
  }
}

void free_button_ref(gpointer data, GClosure*) { delete static_cast<ButtonRef*>(data); }

}  // namespace

void apply(WindowBackend& w) {
  for (size_t i = 0; i < w.buttons.size(); ++i) {
    if (!w.buttons[i]) continue;
    const Rect& r = w.button_layout.buttons[i];
    gtk_widget_set_margin_start(w.buttons[i], static_cast<int>(r.x));
    gtk_widget_set_margin_top(w.buttons[i], static_cast<int>(r.y));
    gtk_widget_set_size_request(w.buttons[i], static_cast<int>(r.width),
                                static_cast<int>(r.height));
  }
  // The menu bar keeps clear of the buttons wherever they go.
  place_menu_bar(w);
}

void add_window_buttons(const std::shared_ptr<WindowBackend>& w, int width) {
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, BUTTON_CSS, -1, nullptr);
    return provider;
  }();
  static constexpr const char* NAMES[] = {"close", "minimize", "zoom"};
  static constexpr const char* TIPS[] = {"Close", "Minimize", "Zoom"};
  double top = (BAR_HEIGHT - BUTTON_SIZE) / 2;
  w->button_layout.container = {0, 0, double(width), BAR_HEIGHT};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = gtk_button_new();
    GtkStyleContext* style = gtk_widget_get_style_context(button);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "window-button");
    gtk_style_context_add_class(style, NAMES[i]);
    gtk_widget_set_tooltip_text(button, TIPS[i]);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_halign(button, GTK_ALIGN_START);
    gtk_widget_set_valign(button, GTK_ALIGN_START);
    g_signal_connect_data(button, "clicked", G_CALLBACK(clicked_cb), new ButtonRef{w, i},
                          free_button_ref, GConnectFlags(0));
    gtk_overlay_add_overlay(w->overlay, button);
    w->buttons[size_t(i)] = button;
    w->button_layout.buttons[size_t(i)] = {FIRST_BUTTON_X + i * BUTTON_SPACING, top, BUTTON_SIZE,
                                          BUTTON_SIZE};
  }
  apply(*w);
}

}  // namespace gtk

std::optional<WindowButtons> PageWindow::window_buttons() const {
  auto r = gtk::on_main<std::optional<WindowButtons>>(
      backend_->shell.lock(), [w = backend_]() -> Result<std::optional<WindowButtons>> {
        if (!w->window || !w->buttons[0]) return std::optional<WindowButtons>();
        WindowButtons layout = w->button_layout;
        // The container spans the window's width as it is now.
        layout.container.width = gtk_widget_get_allocated_width(GTK_WIDGET(w->overlay));
        return std::optional<WindowButtons>(layout);
      });
  return r ? *r : std::nullopt;
}

Status PageWindow::set_window_buttons(const WindowButtons& layout) const {
  auto r = gtk::on_main<bool>(backend_->shell.lock(), [w = backend_, layout]() -> Result<bool> {
    if (!w->window || !w->buttons[0]) return error("the window has no buttons of its own");
    w->button_layout = layout;
    gtk::apply(*w);
    return true;
  });
  if (!r) return r.error();
  return {};
}

}  // namespace platform
