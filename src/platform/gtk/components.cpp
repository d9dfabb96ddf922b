// The shell's components as the page sees them: the window commands of the
// title bar, the link opener, the notifier (its Notification constructor
// and its commands), and the components pages cannot call.

#include <libnotify/notify.h>

#include "config/commands.h"
#include "platform/gtk/backend.h"
#include "platform/log.h"
#include "platform/notifier.h"

namespace platform {

namespace gtk {

namespace {

// The link opener's click handler: links that ask for a new window go to
// the system's default handler through the opener's command. It listens in
// the bubble phase and leaves alone a click that a page script (the main
// window's link rule among them) has already handled.
constexpr const char OPENER_SCRIPT[] = R"JS((function () {
  var invoke = window.zarvoInvoke;
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    var t = e.target;
    if (!t || typeof t.closest !== 'function') return;
    var a = t.closest('a[href]');
    if (!a || a.getAttribute('target') !== '_blank') return;
    var u;
    try { u = new URL(a.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(u.protocol) < 0) return;
    e.preventDefault();
    invoke('open_url', { url: u.href }).catch(function () {});
  });
})();)JS";

// The notifier's Notification constructor: each notification is shown on
// the desktop once the user allowed it; the permission is the notifier's.
constexpr const char NOTIFIER_SCRIPT[] = R"JS((function () {
  var invoke = window.zarvoInvoke;
  var permission = 'default';
  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Notification must be called with 'new'");
    var o = options || {};
    this.title = String(title);
    this.body = o.body === undefined ? '' : String(o.body);
    this.tag = o.tag === undefined ? '' : String(o.tag);
    this.icon = o.icon === undefined ? '' : String(o.icon);
    this.data = o.data === undefined ? null : o.data;
    this.onclick = this.onshow = this.onerror = this.onclose = null;
    var self = this;
    invoke('notify', { title: this.title, body: this.body }).then(function (id) {
      self.id = id;
    }, function () {});
  }
  Notification.prototype.close = function () {
    if (this.id !== undefined) invoke('cancel_notifications', { ids: [this.id] }).catch(function () {});
  };
  Object.defineProperty(Notification, 'permission', { get: function () { return permission; } });
  Notification.requestPermission = function () {
    return invoke('request_notification_permission').then(function (p) { permission = p; return p; },
                                                           function () { return permission; });
  };
  invoke('notification_permission_state').then(function (p) { permission = p; }, function () {});
  window.Notification = Notification;
})();)JS";

using Handler = std::function<void(Call&)>;

// Resolves the call with null when the status holds no error and rejects it with the error's
// message otherwise; the window commands and the opener answer through it.
void settle(const Call& call, const Status& s) {
  if (s) call.responder.resolve(nullptr);
  else call.responder.reject(s.error().message);
}

// The rejection text for each command in config::SERVICE_WINDOW_COMMANDS, e.g. "X is not available
// on this desktop".
std::string not_on_this_desktop(const std::string& command) {
  return command + " is not available on this desktop";
}

// The same four schemes the opener script accepts, compared here without the trailing colon, so a
// call that does not come from that script is held to the same list.
bool may_open(const Url& url) {
  const auto& s = url.scheme();
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

// The notifications on screen, by id, until the daemon closes them.
struct Shown {
  // The map entry owns one reference, taken from notify_notification_new; it is dropped when
  // closed_cb or close_notification erases the entry.
  NotifyNotification* notification;
  // Kept as the page passed them, before display-text conversion, and returned as they are by
  // active_notifications.
  std::string title, body;
};
std::map<int, Shown>& shown() {  // main thread only
  static std::map<int, Shown> notifications;
  return notifications;
}

// Holds only a weak pointer, so a notification left on screen does not keep the shell alive; the
// action's destroy callback deletes it.
struct Clicked {
  std::weak_ptr<ShellBackend> shell;
};

// Clicking a notification brings the main window forward.
void clicked_cb(NotifyNotification*, char*, gpointer data) {
  // Once the shell is gone the lock yields null and the click does nothing.
  auto shell = static_cast<Clicked*>(data)->shell.lock();
  if (!shell) return;
  // The window map is read under the shell's mutex, as everywhere else it is touched.
  std::lock_guard lock(shell->mutex);
  if (auto it = shell->windows.find("main"); it != shell->windows.end() && it->second->window)
    gtk_window_present(it->second->window);
}

// The id travels as the signal's pointer data. The entry is released only if it still holds this
// very notification, so once close_notification has already erased and unreferenced it, nothing is
// released twice.
void closed_cb(NotifyNotification* n, gpointer data) {
  int id = GPOINTER_TO_INT(data);
  auto it = shown().find(id);
  if (it != shown().end() && it->second.notification == n) {
    shown().erase(it);
    g_object_unref(n);
  }
}

Result<int> show_notification(const std::shared_ptr<ShellBackend>& shell, const std::string& title,
                              const std::string& body) {
  // notify_init runs on the first call only and its result is kept, so a failed start fails every
  // later call without retrying.
  static bool ready = notify_init("Zarvo Email");
  if (!ready) return error("desktop notifications are not available");
  static int next_id = 0;
  // Both texts pass through to_display_text, which replaces invalid UTF-8 before it reaches
  // libnotify.
  NotifyNotification* n = notify_notification_new(to_display_text(title).c_str(),
                                                  to_display_text(body).c_str(), nullptr);
  notify_notification_add_action(n, "default", "Open", clicked_cb, new Clicked{shell},
                                 [](gpointer data) { delete static_cast<Clicked*>(data); });
  // The id is taken before showing, so a failed show uses one up: if the first show fails, id 1 is
  // spent and the next success gets 2.
  int id = ++next_id;
  g_signal_connect(n, "closed", G_CALLBACK(closed_cb), GINT_TO_POINTER(id));
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    // On failure the only reference is dropped and no map entry is made.
    g_object_unref(n);
    return error("the notification could not be shown: " + why);
  }
  shown()[id] = {n, title, body};
  return id;
}

// An unknown or already closed id is ignored, so cancelling twice is harmless. The entry is erased
// before notify_notification_close, so closed_cb later finds nothing to release.
void close_notification(int id) {
  auto it = shown().find(id);
  if (it == shown().end()) return;
  NotifyNotification* n = it->second.notification;
  shown().erase(it);
  notify_notification_close(n, nullptr);
  g_object_unref(n);
}

// The rejection for notifier commands this backend has no handler for.
std::string not_supported(const std::string& command) {
  return command + " is not supported on this system";
}

// Runs a notifier step on the main thread and answers the call there.
void on_main_answer(Call& c, std::function<void(Call&)> step) {
  // On the main thread the step runs at once. Otherwise the call is copied into a shared pointer
  // that lives as long as the posted work, and it is rejected if the loop no longer accepts work.
  auto shell = c.shell.core()->backend;
  if (on_main_thread(*shell)) return step(c);
  auto call = std::make_shared<Call>(c);
  if (!post(shell, [call, step = std::move(step)] { step(*call); }))
    c.responder.reject("the application is closing");
}

// Rejects the call itself when permission is missing; callers only return.
bool allowed(const Call& c) {
  if (notify_authorization(c.shell) == NotifyAuthorization::authorized) return true;
  c.responder.reject("Notifications are not allowed; ask for permission first");
  return false;
}

// Maps the answer to the Web Notification strings the page script stores in its permission
// variable.
std::string permission_state(NotifyAuthorization answer) {
  if (answer == NotifyAuthorization::authorized) return "granted";
  if (answer == NotifyAuthorization::denied) return "denied";
  return "default";
}

// Missing ids, a non-array and any non-integer element all give the same message; an empty array
// gives an empty list.
Result<std::vector<int>> ids_of(const Call& c) {
  std::string bad = "invalid args `ids` for command `" + c.command + "`: expected a list of numbers";
  if (!c.args.contains("ids") || !c.args["ids"].is_array()) return error(bad);
  std::vector<int> ids;
  for (const auto& id : c.args["ids"]) {
    if (!id.is_number_integer()) return error(bad);
    ids.push_back(id.get<int>());
  }
  return ids;
}

// Every notifier command first gets the "not supported" handler; the assignments below overwrite
// the ones this backend serves, and any other name keeps rejecting.
void add_notifier_commands(std::map<std::string, Handler, std::less<>>& commands) {
  for (auto name : config::NOTIFIER_COMMANDS)
    commands[std::string(name)] = [](Call& c) { c.responder.reject(not_supported(c.command)); };
  // Arguments are checked before permission, so a malformed call gets its argument error even when
  // notifications are not allowed.
  commands["notify"] = [](Call& c) {
    auto title = arg<std::string>(c, "title");
    if (!title) return c.responder.reject(title.error().message);
    auto body = optional_arg<std::string>(c, "body");
    if (!body) return c.responder.reject(body.error().message);
    if (!allowed(c)) return;
    on_main_answer(c, [title = *title, body = body->value_or("")](Call& call) {
      auto id = show_notification(call.shell.core()->backend, title, body);
      if (id) call.responder.resolve(*id);
      else call.responder.reject(id.error().message);
    });
  };
  // Every entry is checked before any is shown, so a bad entry anywhere rejects the batch with
  // nothing on screen.
  commands["batch_notifications"] = [](Call& c) {
    if (!c.args.contains("notifications") || !c.args["notifications"].is_array())
      return c.responder.reject(
          "invalid args `notifications` for command `batch_notifications`: expected an array");
    const Json* list = &c.args["notifications"];
    for (const auto& n : *list)
      if (!n.is_object() || !n.contains("title") || !n["title"].is_string())
        return c.responder.reject("each notification needs a title");
    if (!allowed(c)) return;
    // The list is copied into the step, since the step may run later on the main thread, after
    // this handler has returned.
    on_main_answer(c, [list = *list](Call& call) {
      Json ids = Json::array();
      for (const auto& n : list) {
        auto id = show_notification(call.shell.core()->backend, n["title"].get<std::string>(),
                                    n.value("body", std::string()));
        // Stops at the first failure: those already shown stay on screen, and their ids are not
        // returned.
        if (!id) return call.responder.reject(id.error().message);
        ids.push_back(*id);
      }
      call.responder.resolve(ids);
    });
  };
  // Both names share one handler, which closes the listed ids.
  for (const char* name : {"cancel_notifications", "remove_active_notifications"}) {
    commands[name] = [](Call& c) {
      auto ids = ids_of(c);
      if (!ids) return c.responder.reject(ids.error().message);
      on_main_answer(c, [ids = *ids](Call& call) {
        for (int id : ids) close_notification(id);
        call.responder.resolve(nullptr);
      });
    };
  }
  for (const char* name : {"cancel_all_notifications", "remove_all_active_notifications"}) {
    commands[name] = [](Call& c) {
      on_main_answer(c, [](Call& call) {
        // The ids are gathered first because close_notification erases from the map it would be
        // iterating.
        std::vector<int> ids;
        for (auto& [id, n] : shown()) ids.push_back(id);
        for (int id : ids) close_notification(id);
        call.responder.resolve(nullptr);
      });
    };
  }
  commands["active_notifications"] = [](Call& c) {
    on_main_answer(c, [](Call& call) {
      Json list = Json::array();
      // The map is ordered, so entries come in ascending id order.
      for (auto& [id, n] : shown()) list.push_back({{"id", id}, {"title", n.title}, {"body", n.body}});
      call.responder.resolve(list);
    });
  };
  // Nothing is scheduled for later, and there are no channels here.
  commands["pending_notifications"] = [](Call& c) { c.responder.resolve(Json::array()); };
  commands["list_notification_channels"] = [](Call& c) { c.responder.resolve(Json::array()); };
  // Answers a boolean, where notification_permission_state answers the three-way string.
  commands["is_notification_permission_granted"] = [](Call& c) {
    c.responder.resolve(notify_authorization(c.shell) == NotifyAuthorization::authorized);
  };
  commands["notification_permission_state"] = [](Call& c) {
    c.responder.resolve(permission_state(notify_authorization(c.shell)));
  };
  commands["request_notification_permission"] = [](Call& c) {
    // The responder is copied because the permission answer may arrive after this handler returns.
    auto responder = c.responder;
    request_notify_authorization(c.shell, [responder](bool granted) {
      responder.resolve(granted ? "granted" : "denied");
    });
  };
}

}  // namespace

// The window commands are always present; the opener and notifier commands exist only when the
// component list holds those components.
std::map<std::string, Handler, std::less<>> component_commands(
    const std::vector<ComponentSpec>& components) {
  std::map<std::string, Handler, std::less<>> commands;
  // The shell's window commands.
  commands["start_window_drag"] = [](Call& c) { settle(c, c.window.start_drag()); };
  commands["toggle_window_maximize"] = [](Call& c) { settle(c, c.window.toggle_maximize()); };
  commands["minimize_window"] = [](Call& c) { settle(c, c.window.minimize()); };
  commands["close_page_window"] = [](Call& c) { settle(c, c.window.close()); };
  commands["is_window_maximized"] = [](Call& c) {
    auto maximized = c.window.is_maximized();
    if (maximized) c.responder.resolve(*maximized);
    else c.responder.reject(maximized.error().message);
  };
  // These window commands reject on this desktop.
  for (auto name : config::SERVICE_WINDOW_COMMANDS) {
    commands[std::string(name)] = [](Call& c) { c.responder.reject(not_on_this_desktop(c.command)); };
  }
  for (const auto& component : components) {
    if (component.kind == Component::system_opener) {
      commands[std::string(config::OPENER_OPEN_COMMAND)] = [](Call& c) {
        auto text = arg<std::string>(c, "url");
        if (!text) return c.responder.reject(text.error().message);
        // A text that does not parse, or one with a scheme outside the allowed four, is rejected
        // before anything is launched; the parsed URL's own text is what gets opened.
        auto url = Url::parse(*text);
        if (!url || !may_open(*url)) return c.responder.reject("this address cannot be opened");
        settle(c, c.shell.open_with_system(url->text()));
      };
    }
    // A notifier listed twice only assigns the same entries again.
    if (component.kind == Component::notifier) add_notifier_commands(commands);
  }
  return commands;
}

// One script per matching component, in the list's order, so the opener's click handler and the
// Notification constructor are added only for the components present.
std::vector<std::string> component_page_scripts(const std::vector<ComponentSpec>& components) {
  std::vector<std::string> scripts;
  for (const auto& component : components) {
    if (component.kind == Component::system_opener) scripts.push_back(OPENER_SCRIPT);
    if (component.kind == Component::notifier) scripts.push_back(NOTIFIER_SCRIPT);
  }
  return scripts;
}

}  // namespace gtk
}  // namespace platform
