// The application and its event loop: GtkApplication, the main thread,
// exit and restart, the menu's accelerators, alerts and the deep-link
// component.

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/build_settings.h"
#include "platform/gtk/backend.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace platform {

namespace gtk {

namespace {

struct Posted {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  auto work = std::move(posted->work);
  if (work) work();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

std::vector<std::string> read_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Closes every descriptor but the standard three across exec, so that the
// next process does not keep the web processes' sockets open.
void close_on_exec_all() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

GdkPixbuf* icon_pixbuf(const config::Icon& icon) {
  if (icon.rgba.size() != size_t(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Keys that type the same thing on common layouts, so that Ctrl and "+"
// zooms in as well as Ctrl and "=".
std::vector<guint> key_aliases(guint key) {
  switch (key) {
    case GDK_KEY_equal: return {GDK_KEY_plus, GDK_KEY_KP_Add};
    case GDK_KEY_minus: return {GDK_KEY_KP_Subtract};
    case GDK_KEY_0: return {GDK_KEY_KP_0};
    default: return {};
  }
}

struct MenuActivation {
  std::weak_ptr<ShellBackend> shell;
  std::string id, text;
};

gboolean menu_activated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* activation = static_cast<MenuActivation*>(data);
  auto shell = activation->shell.lock();
  if (!shell) return FALSE;
  if (!activation->id.empty()) {
    if (shell->handlers.menu_event) {
      if (auto handle = handle_of(shell)) shell->handlers.menu_event(*handle, activation->id);
    }
    return TRUE;
  }
  // The platform's own items that do something here.
  if (activation->text == "Quit") {
    std::lock_guard lock(shell->mutex);
    for (auto& [label, window] : shell->windows)
      if (window->window) gtk_window_close(window->window);
    return TRUE;
  }
  return FALSE;
}

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void connect_menu_items(const std::shared_ptr<ShellBackend>& shell,
                        const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.submenu) connect_menu_items(shell, *item.submenu);
    if (item.accelerator.empty() || !item.enabled) continue;
    guint key = 0;
    GdkModifierType mods;
    if (!parse_accelerator(item.accelerator, key, mods)) {
      log_line("shell", "menu item " + item.text + ": unknown accelerator " + item.accelerator);
      continue;
    }
    std::vector<guint> keys{key};
    for (guint alias : key_aliases(key)) keys.push_back(alias);
    for (guint k : keys) {
      GClosure* closure = g_cclosure_new(G_CALLBACK(menu_activated),
                                         new MenuActivation{shell, item.id, item.text},
                                         free_activation);
      gtk_accel_group_connect(shell->accelerators, k, mods, GTK_ACCEL_VISIBLE, closure);
    }
  }
}

// Runs setup once, when the application first becomes ready.
void start(ShellBackend* shell) {
  shell->started = true;
  auto core = shell->core.lock();
  if (!core) return;
  ShellHandle handle(core);
  // Setup runs with the application held, so that it does not end before
  // the first window exists.
  g_application_hold(G_APPLICATION(shell->app));
  if (shell->handlers.setup) {
    Status s = shell->handlers.setup(handle);
    if (!s) fatal("Failed to setup app: " + s.error().message);
  }
  g_application_release(G_APPLICATION(shell->app));
}

// The first launch, or a later launch without links, which the running
// instance receives instead of starting a second application: the main
// window comes forward.
void activate(GtkApplication*, gpointer data) {
  auto shell = static_cast<ShellBackend*>(data);
  if (!shell->started) return start(shell);
  std::lock_guard lock(shell->mutex);
  if (auto it = shell->windows.find("main"); it != shell->windows.end() && it->second->window)
    gtk_window_present(it->second->window);
}

// Links given at launch, to this instance or to a later launch that passed
// them on: the first are kept for setup, the later go to the subscriber.
void open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  auto shell = static_cast<ShellBackend*>(data);
  std::vector<std::string> links;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) links.push_back(uri);
    g_free(uri);
  }
  if (!shell->started) {
    shell->launch_links = std::move(links);
    return start(shell);
  }
  if (!shell->deep_links || !shell->deep_link_subscriber) return;
  Json payload = Json::array();
  for (auto& link : links) payload.push_back(std::move(link));
  shell->deep_link_subscriber(write_json(payload));
}

void startup(GtkApplication*, gpointer data) {
  auto shell = static_cast<ShellBackend*>(data);
  auto core = shell->core.lock();
  if (!core) return;
  if (GdkPixbuf* icon = icon_pixbuf(core->config.default_window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  shell->accelerators = gtk_accel_group_new();
}

}  // namespace

// "CmdOrCtrl+=" and the like; false when the text names no key.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    // The key itself may be "+": a trailing "+" after a separator.
    if (plus == std::string::npos || plus == text.size() - 1) break;
    std::string mod = text.substr(start, plus - start);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control" || mod == "CommandOrControl")
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (mod == "Shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (mod == "Alt") mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else return false;
    start = plus + 1;
  }
  std::string name = text.substr(start);
  if (name == "=") key = GDK_KEY_equal;
  else if (name == "-") key = GDK_KEY_minus;
  else if (name == "+") key = GDK_KEY_plus;
  else if (name.size() == 1) key = gdk_unicode_to_keyval(g_ascii_tolower(name[0]));
  else key = gdk_keyval_from_name(name.c_str());
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

bool post(const std::shared_ptr<ShellBackend>& shell, std::function<void()> work) {
  if (!shell || shell->loop_gone.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
  return true;
}

bool on_main_thread(const ShellBackend& shell) {
  return std::this_thread::get_id() == shell.main_thread;
}

std::optional<ShellHandle> handle_of(const std::shared_ptr<ShellBackend>& shell) {
  if (!shell) return std::nullopt;
  auto core = shell->core.lock();
  if (!core) return std::nullopt;
  return ShellHandle(core);
}

void attach_accelerators(ShellBackend& shell, GtkWindow* window) {
  if (shell.accelerators) gtk_window_add_accel_group(window, shell.accelerators);
}

namespace {
// The modal dialogs running now, innermost last. Main thread only.
std::vector<GtkDialog*> RUNNING_DIALOGS;
}  // namespace

void close_running_dialogs() {
  // A modal run has an event loop of its own, which quitting the
  // application does not end: answer each dialog as if it was closed.
  for (auto it = RUNNING_DIALOGS.rbegin(); it != RUNNING_DIALOGS.rend(); ++it)
    gtk_dialog_response(*it, GTK_RESPONSE_DELETE_EVENT);
}

int run_dialog(GtkDialog* dialog) {
  // The dialog goes with its parent (DESTROY_WITH_PARENT): when the parent
  // is destroyed during the run, the last reference but ours goes with it,
  // and destroying the dialog afterwards would touch freed memory.
  g_object_ref(dialog);
  RUNNING_DIALOGS.push_back(dialog);
  int answer = gtk_dialog_run(dialog);
  std::erase(RUNNING_DIALOGS, dialog);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(dialog);
  return answer;
}

// The processes whose parent is this one, from /proc (the kernel's own
// per-thread children lists are not always built in).
std::vector<pid_t> children_of_self() {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...", where comm may hold spaces and ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// A restart replaces the process image in place, so the old image's
// children (the web processes, their sandbox, the Code Mode helper, a
// browser the opener started) stay children of this process. The web
// processes and the helper end as soon as the exec has closed their
// sockets, and nothing in the new image knows to wait for them: they would
// stay zombies for the life of the process. So, before this image starts
// any child of its own, whatever children it already has are inherited, and
// a thread reaps each one as it ends. Nothing is ended on purpose: a
// browser launched by the opener goes on as long as the user keeps it.
void reap_inherited_children() {
  std::vector<pid_t> inherited = children_of_self();
  if (inherited.empty()) return;
  log_line("shell", std::to_string(inherited.size()) +
                        " processes of the previous run are waited for as they end");
  spawn_thread([inherited]() mutable {
    // A pidfd becomes readable when its process ends; where there is none
    // (an old kernel), the pid is looked at once a second.
    std::vector<pollfd> fds;
    for (pid_t pid : inherited) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      fds.push_back({fd, POLLIN, 0});
    }
    while (!inherited.empty()) {
      bool any_fd = std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; });
      bool all_fds = std::all_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; });
      if (any_fd)
        (void)::poll(fds.data(), fds.size(), all_fds ? -1 : 1000);
      else
        ::sleep(1);
      for (size_t i = inherited.size(); i-- > 0;) {
        pid_t got = ::waitpid(inherited[i], nullptr, WNOHANG);
        if (got == 0 || (got < 0 && errno == EINTR)) continue;
        // Reaped, or not ours to wait for any more (ECHILD).
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        inherited.erase(inherited.begin() + static_cast<long>(i));
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  });
}

std::string to_display_text(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace gtk

Result<App> build_app(AppBuilder builder, config::BuiltinConfig config) {
  auto backend = std::make_shared<ShellBackend>();
  auto core = std::make_shared<ShellCore>();
  core->config = std::move(config);
  core->backend = backend;
  backend->core = core;
  backend->main_thread = std::this_thread::get_id();
  gtk::reap_inherited_children();
  backend->argv = gtk::read_argv();
  std::error_code ec;
  backend->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return error("the running executable cannot be found: " + ec.message());
  const std::string& id = core->config.identifier;
  backend->data_dir = std::filesystem::path(g_get_user_data_dir()) / id;
  backend->cache_dir = std::filesystem::path(g_get_user_cache_dir()) / id;

  for (const auto& c : builder.components) {
    if (c.kind == Component::window_state_store) {
      backend->window_state = true;
      backend->window_state_flags = c.window_state_flags;
    }
  }
  backend->bridge.access = &core->config.access;
  backend->bridge.components = gtk::component_commands(builder.components);
  backend->bridge.dispatch = builder.commands;
  backend->component_scripts = gtk::component_page_scripts(builder.components);
  backend->handlers = std::move(builder);

  if (!g_application_id_is_valid(id.c_str())) return error("invalid application id " + id);
  // One instance per user session: a second launch hands its links to the
  // running one over the session bus and ends. Without a session bus each
  // launch runs on its own.
  backend->app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  // A session that ends (or a terminal's Ctrl+C) quits like the user does,
  // so that the window state is saved.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer app) -> gboolean {
      gtk::close_running_dialogs();
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, backend->app);
  }
  g_signal_connect(backend->app, "startup", G_CALLBACK(gtk::startup), backend.get());
  g_signal_connect(backend->app, "activate", G_CALLBACK(gtk::activate), backend.get());
  g_signal_connect(backend->app, "open", G_CALLBACK(gtk::open), backend.get());
  return App{ShellHandle(core)};
}

void run_app(App app) {
  auto backend = app.shell.core()->backend;
  // The arguments are links, which GApplication hands to "open" here or in
  // the instance that runs already.
  std::vector<char*> args;
  for (auto& a : backend->argv) args.push_back(a.data());
  int status = g_application_run(G_APPLICATION(backend->app), static_cast<int>(args.size()),
                                 args.data());
  backend->loop_gone = true;
  gtk::save_window_states(*backend);
  if (status == 0) status = backend->exit_status.load();
  std::fflush(nullptr);
  // Detached threads may still run; end here rather than in static
  // destructors they could race with.
  ::_exit(status);
}

std::optional<PageWindow> ShellHandle::window(std::string_view label) const {
  auto& b = core_->backend;
  std::lock_guard lock(b->mutex);
  auto it = b->windows.find(label);
  if (it == b->windows.end()) return std::nullopt;
  return PageWindow(it->second);
}

std::optional<PageView> ShellHandle::view(std::string_view label) const {
  auto& b = core_->backend;
  std::lock_guard lock(b->mutex);
  auto it = b->views.find(label);
  if (it == b->views.end()) return std::nullopt;
  return PageView(it->second);
}

Result<std::filesystem::path> ShellHandle::data_dir() const {
  if (core_->backend->data_dir.empty()) return error("no data directory");
  return core_->backend->data_dir;
}

Result<std::filesystem::path> ShellHandle::resource_dir() const {
  return core_->backend->executable.parent_path();
}

bool ShellHandle::run_on_main(std::function<void()> work) const {
  return gtk::post(core_->backend, std::move(work));
}

void ShellHandle::exit(int status) const {
  auto b = core_->backend;
  b->exit_status = status;
  auto quit = [b] {
    gtk::save_window_states(*b);
    // An alert still open (a second quit prompt) would hold the loop in
    // its own run until answered.
    gtk::close_running_dialogs();
    g_application_quit(G_APPLICATION(b->app));
  };
  if (gtk::on_main_thread(*b)) quit();
  else if (!gtk::post(b, quit)) ::_exit(status);
}

void ShellHandle::restart() const {
  auto b = core_->backend;
  // Save what the window-state component keeps, on the main thread, before
  // this process is replaced.
  (void)gtk::on_main<bool>(b, [b]() -> Result<bool> {
    gtk::save_window_states(*b);
    return true;
  });
  std::fflush(nullptr);
  gtk::close_on_exec_all();
  std::vector<char*> args;
  for (auto& a : b->argv) args.push_back(a.data());
  if (args.empty()) args.push_back(b->executable.string().data());
  args.push_back(nullptr);
  ::execv(b->executable.c_str(), args.data());
  fatal("restart failed: cannot run " + b->executable.string());
}

Result<Menu> ShellHandle::default_menu() const {
  using Items = std::vector<MenuItem>;
  const std::string& name = core_->config.product_name;
  Menu menu;
  menu.items = {
      MenuItem{"", name, "", true,
               Items{{"", "About " + name, "", true, {}}, {"", "Quit", "CmdOrCtrl+Q", true, {}}}},
      MenuItem{"", "Edit", "", true,
               Items{{"", "Undo", "", true, {}},
                     {"", "Redo", "", true, {}},
                     {"", "Cut", "", true, {}},
                     {"", "Copy", "", true, {}},
                     {"", "Paste", "", true, {}},
                     {"", "Select All", "", true, {}}}},
      MenuItem{"", "View", "", true, Items{}},
      MenuItem{"", "Window", "", true, Items{{"", "Minimize", "", true, {}}}},
  };
  return menu;
}

Status ShellHandle::set_menu(const Menu& menu) const {
  auto b = core_->backend;
  if (!gtk::on_main_thread(*b)) return error("the menu is set on the main thread");
  if (!b->accelerators) return error("the application has not started");
  // The page fills the window, so the menu has no bar of its own: its items
  // are reached through their accelerators, which work while the page has
  // the focus and which the page cannot intercept.
  g_object_unref(b->accelerators);
  GtkAccelGroup* fresh = gtk_accel_group_new();
  {
    std::lock_guard lock(b->mutex);
    for (auto& [label, window] : b->windows) {
      if (!window->window) continue;
      gtk_window_remove_accel_group(window->window, b->accelerators);
      gtk_window_add_accel_group(window->window, fresh);
    }
  }
  b->accelerators = fresh;
  b->menu = menu;
  gtk::connect_menu_items(b, menu.items);
  return {};
}

int ShellHandle::run_modal_alert(const AlertRequest& request) const {
  auto b = core_->backend;
  GtkWindow* parent = nullptr;
  {
    std::lock_guard lock(b->mutex);
    if (auto it = b->windows.find("main"); it != b->windows.end()) parent = it->second->window;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
      GTK_BUTTONS_NONE, "%s", gtk::to_display_text(request.title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           gtk::to_display_text(request.message).c_str());
  // The application's icon in the dialog itself, as well as on its window.
  if (GdkPixbuf* icon = gtk::icon_pixbuf(core_->config.default_window_icon)) {
    GdkPixbuf* large = gdk_pixbuf_scale_simple(icon, 64, 64, GDK_INTERP_BILINEAR);
    GtkWidget* image = gtk_image_new_from_pixbuf(large);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* row = gtk_widget_get_parent(area);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
    g_object_unref(large);
    g_object_unref(icon);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), gtk::to_display_text(core_->config.product_name).c_str());
  int response = ALERT_FIRST_BUTTON;
  for (const auto& text : alert_button_texts(request))
    gtk_dialog_add_button(GTK_DIALOG(dialog), gtk::to_display_text(text).c_str(), response++);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), ALERT_FIRST_BUTTON);
  return gtk::run_dialog(GTK_DIALOG(dialog));
}

Status ShellHandle::add_deep_link_source() const {
  auto& b = core_->backend;
  const auto& schemes = core_->config.components.at("deep-link").at("desktop").at("schemes");
  if (!schemes.is_array() || schemes.empty()) return error("no deep-link scheme is configured");
  b->deep_links = true;
  return {};
}

void ShellHandle::on_deep_links(std::function<void(std::string)> subscriber) const {
  // Called on the main thread, where "open" delivers.
  core_->backend->deep_link_subscriber = std::move(subscriber);
}

Result<std::optional<std::vector<Url>>> ShellHandle::deep_link_launch_urls() const {
  auto& b = core_->backend;
  if (!b->deep_links) return error("the deep-link component is not registered");
  const auto& schemes = core_->config.components.at("deep-link").at("desktop").at("schemes");
  std::vector<Url> urls;
  for (const auto& link : b->launch_links) {
    auto url = Url::parse(link);
    if (!url) continue;
    for (const auto& s : schemes)
      if (s.is_string() && url->scheme() == s.get<std::string>()) urls.push_back(*url);
  }
  if (urls.empty()) return std::optional<std::vector<Url>>();
  return std::optional<std::vector<Url>>(std::move(urls));
}

Status ShellHandle::open_with_system(const std::string& url) const {
  if constexpr (config::build::OPENER_RECORDS[0] != '\0') {
    // A twin build writes the URL down for its tests instead of starting
    // the system's browser.
    std::ofstream out(config::build::OPENER_RECORDS, std::ios::app);
    out << url << '\n';
    if (!out) return error("cannot record the URL to open");
    return {};
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string why = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return error("cannot open " + url + ": " + why);
  }
  return {};
}

}  // namespace platform
