// The shell's components as the page sees them: the window commands of the
// title bar, the link opener, the notifier (its Notification constructor
// and its commands), and the components pages cannot call.

#include <libnotify/notify.h>

#include "config/commands.h"
#include "platform/gtk/backend.h"
#include "platform/log.h"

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
// the desktop. Desktop notifications need no permission of their own here.
constexpr const char NOTIFIER_SCRIPT[] = R"JS((function () {
  var invoke = window.zarvoInvoke;
  function Notification(title, options) {
    if (!(this instanceof Notification)) throw new TypeError("Notification must be called with 'new'");
    var o = options || {};
    this.title = String(title);
    this.body = o.body === undefined ? '' : String(o.body);
    this.tag = o.tag === undefined ? '' : String(o.tag);
    this.icon = o.icon === undefined ? '' : String(o.icon);
    this.data = o.data === undefined ? null : o.data;
    this.onclick = this.onshow = this.onerror = this.onclose = null;
    invoke('notify', { title: this.title, body: this.body }).catch(function () {});
  }
  Notification.prototype.close = function () {};
  Object.defineProperty(Notification, 'permission', { get: function () { return 'granted'; } });
  Notification.requestPermission = function () { return Promise.resolve('granted'); };
  window.Notification = Notification;
})();)JS";

using Handler = std::function<void(Call&)>;

void settle(const Call& call, const Status& s) {
  if (s) call.responder.resolve(nullptr);
  else call.responder.reject(s.error().message);
}

std::string not_on_this_desktop(const std::string& command) {
  return command + " is not available on this desktop";
}

bool may_open(const Url& url) {
  const auto& s = url.scheme();
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

Status show_notification(const std::string& title, const std::string& body) {
  static bool ready = notify_init("Zarvo Email");
  if (!ready) return error("desktop notifications are not available");
  NotifyNotification* n = notify_notification_new(to_display_text(title).c_str(),
                                                  to_display_text(body).c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return error("the notification could not be shown: " + why);
  }
  return {};
}

}  // namespace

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
  for (auto name : config::SERVICE_WINDOW_COMMANDS) {
    commands[std::string(name)] = [](Call& c) { c.responder.reject(not_on_this_desktop(c.command)); };
  }
  for (const auto& component : components) {
    if (component.kind == Component::system_opener) {
      commands[std::string(config::OPENER_OPEN_COMMAND)] = [](Call& c) {
        auto text = arg<std::string>(c, "url");
        if (!text) return c.responder.reject(text.error().message);
        auto url = Url::parse(*text);
        if (!url || !may_open(*url)) return c.responder.reject("this address cannot be opened");
        settle(c, c.shell.open_with_system(url->text()));
      };
    }
    if (component.kind == Component::notifier) {
      for (auto name : config::NOTIFIER_COMMANDS) {
        commands[std::string(name)] = [](Call& c) {
          c.responder.reject(not_on_this_desktop(c.command));
        };
      }
      commands["notify"] = [](Call& c) {
        auto title = arg<std::string>(c, "title");
        if (!title) return c.responder.reject(title.error().message);
        auto body = optional_arg<std::string>(c, "body");
        if (!body) return c.responder.reject(body.error().message);
        settle(c, show_notification(*title, body->value_or("")));
      };
      commands["is_notification_permission_granted"] = [](Call& c) { c.responder.resolve(true); };
      commands["notification_permission_state"] = [](Call& c) { c.responder.resolve("granted"); };
      commands["request_notification_permission"] = [](Call& c) { c.responder.resolve("granted"); };
    }
  }
  return commands;
}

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
