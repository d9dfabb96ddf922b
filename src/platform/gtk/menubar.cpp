// The application menu as a GTK menu bar. The page draws its own title bar
// in the window's top strip, so the bar stays hidden, as in GTK apps with a
// custom title bar, and shows on Alt over the page, just below the strip and
// below the window's own buttons.
// Its items work from the mouse and the keyboard; the accelerators of the
// items work with or without the bar (they belong to the accelerator group
// of shell.cpp).

#include <algorithm>

#include "platform/gtk/backend.h"
#include "platform/log.h"

namespace platform {

namespace gtk {

namespace {

// The height of the page's own title-bar strip, which the bar leaves free.
constexpr int TITLE_STRIP = 28;

struct ItemRef {
  std::weak_ptr<WindowBackend> window;
  std::string id, text;
};
void free_item(gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }

// The platform's own items (those without an id) that do something here.
void run_platform_item(const std::shared_ptr<ShellBackend>& shell, WindowBackend& w,
                       const std::string& text) {
  static const std::pair<const char*, const char*> EDITING[] = {
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
      {"Cut", WEBKIT_EDITING_COMMAND_CUT},     {"Copy", WEBKIT_EDITING_COMMAND_COPY},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  for (auto [name, command] : EDITING) {
    if (text == name && w.view && w.view->view)
      return webkit_web_view_execute_editing_command(w.view->view, command);
  }
  if (text == "Minimize") return gtk_window_iconify(w.window);
  if (text == "Quit") {
    std::vector<GtkWindow*> windows;
    {
      std::lock_guard lock(shell->mutex);
      for (auto& [label, other] : shell->windows)
        if (other->window) windows.push_back(other->window);
    }
    for (GtkWindow* window : windows) gtk_window_close(window);
    return;
  }
  if (text.rfind("About ", 0) == 0) {
    auto handle = handle_of(shell);
    if (!handle) return;
    const auto& config = handle->config();
    gtk_show_about_dialog(w.window, "program-name", to_display_text(config.product_name).c_str(),
                          "version", to_display_text(config.version).c_str(), "logo-icon-name",
                          to_display_text(config.identifier).c_str(), nullptr);
  }
}

void item_activated_cb(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  auto w = ref->window.lock();
  auto shell = w ? w->shell.lock() : nullptr;
  if (!w || !shell || !w->window) return;
  if (!ref->id.empty()) {
    if (auto handle = handle_of(shell); handle && shell->handlers.menu_event)
      shell->handlers.menu_event(*handle, ref->id);
    return;
  }
  run_platform_item(shell, *w, ref->text);
}

GtkWidget* make_item(const std::shared_ptr<WindowBackend>& w, const MenuItem& item) {
  GtkWidget* widget = gtk_menu_item_new_with_label(to_display_text(item.text).c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  gtk_widget_show(widget);
  if (item.submenu) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& child : *item.submenu) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(w, child));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
    return widget;
  }
  guint key = 0;
  GdkModifierType mods{};
  if (!item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods)) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(item_activated_cb),
                        new ItemRef{w, item.id, item.text}, free_item, GConnectFlags(0));
  return widget;
}

void hide_bar(WindowBackend& w) {
  if (w.menu_bar && gtk_widget_get_visible(w.menu_bar)) gtk_widget_hide(w.menu_bar);
}

// One line with each top-level item's place in the window, for whoever
// drives the bar from outside (the end-to-end tests).
void log_bar(WindowBackend& w) {
  std::string where;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w.menu_bar));
  for (GList* i = children; i; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(item, GTK_WIDGET(w.overlay), 0, 0, &x, &y);
    if (!where.empty()) where += ", ";
    where += std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) + " at " +
             std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(a.width) + "x" +
             std::to_string(a.height);
  }
  g_list_free(children);
  log_line("shell", "menu bar shown: " + where);
}

void show_bar(const std::shared_ptr<WindowBackend>& w) {
  // Its items are shown already; the window's show_all passes over the bar.
  gtk_widget_show(w->menu_bar);
  // The keyboard goes to the bar: arrows move between the items, Return
  // chooses, Escape leaves.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(w->menu_bar), FALSE);
  // The places are known once the bar is laid out.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer ref) -> gboolean {
        auto bar_window = static_cast<ItemRef*>(ref)->window.lock();
        if (bar_window && bar_window->menu_bar && gtk_widget_get_visible(bar_window->menu_bar))
          log_bar(*bar_window);
        return G_SOURCE_REMOVE;
      },
      new ItemRef{w, "", ""}, +[](gpointer ref) { delete static_cast<ItemRef*>(ref); });
}

// Alt pressed and released alone toggles the bar; any other key between the
// two (Alt+Tab, Alt+F4, a shortcut) leaves it alone.
gboolean key_cb(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto w = static_cast<ItemRef*>(data)->window.lock();
  if (!w || !w->menu_bar) return FALSE;
  bool alt = event->keyval == GDK_KEY_Alt_L || event->keyval == GDK_KEY_Alt_R;
  if (event->type == GDK_KEY_PRESS) {
    w->alt_alone = alt;
    return FALSE;
  }
  if (alt && w->alt_alone) {
    w->alt_alone = false;
    if (gtk_widget_get_visible(w->menu_bar)) {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(w->menu_bar));
      hide_bar(*w);
    } else {
      show_bar(w);
    }
    return TRUE;
  }
  return FALSE;
}

// The bar goes once a choice is made or the menus are left.
void deactivate_cb(GtkMenuShell*, gpointer data) {
  if (auto w = static_cast<ItemRef*>(data)->window.lock()) hide_bar(*w);
}

}  // namespace

void place_menu_bar(WindowBackend& w) {
  if (!w.menu_bar) return;
  // The page may place the buttons lower than the strip (from 23 to 37 for
  // its usual point), and they are drawn over whatever lies under them: the
  // bar starts below the lower of the two, as the buttons are laid out.
  int top = TITLE_STRIP;
  for (size_t i = 0; i < w.buttons.size(); ++i) {
    if (!w.buttons[i]) continue;
    const Rect& r = w.button_layout.buttons[i];
    top = std::max(top, static_cast<int>(r.y) + static_cast<int>(r.height));
  }
  gtk_widget_set_margin_top(w.menu_bar, top);
}

void add_menu_bar(const std::shared_ptr<ShellBackend>& shell,
                  const std::shared_ptr<WindowBackend>& w) {
  if (shell->menu.items.empty()) return;
  w->menu_bar = gtk_menu_bar_new();
  for (const auto& item : shell->menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(w->menu_bar), make_item(w, item));
  gtk_widget_set_no_show_all(w->menu_bar, TRUE);
  gtk_widget_set_halign(w->menu_bar, GTK_ALIGN_FILL);
  gtk_widget_set_valign(w->menu_bar, GTK_ALIGN_START);
  place_menu_bar(*w);
  gtk_overlay_add_overlay(w->overlay, w->menu_bar);
  g_signal_connect_data(w->menu_bar, "deactivate", G_CALLBACK(deactivate_cb), new ItemRef{w, "", ""},
                        free_item, GConnectFlags(0));
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_connect_data(w->window, signal, G_CALLBACK(key_cb), new ItemRef{w, "", ""}, free_item,
                          GConnectFlags(0));
}

}  // namespace gtk
}  // namespace platform
