#include "main/window.h"

#include "helper/preview.h"
#include "helper/site.h"
#include "main/navigation.h"
#include "main/notifications.h"
#include "main/update.h"
#include "platform/json.h"

namespace app {

namespace {

// Script b, the link rule: links to other hosts, and links that ask for a
// new window, go through window.open so that the new-window handler decides;
// the rest navigate and the navigation handler decides.
constexpr const char LINK_RULE[] = R"JS((function () {
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!t || typeof t.closest !== 'function') return;
    var a = t.closest('a[href]');
    if (!a || a.hasAttribute('download')) return;
    var u;
    try { u = new URL(a.getAttribute('href'), location.href); } catch (_) { return; }
    if (a.getAttribute('target') === '_blank' || u.host !== location.host) {
      e.preventDefault();
      window.open(u.href, '_blank');
    }
  }, true);
})();)JS";

// Script e, the title bar: the page's top 28 CSS pixels move the window, and
// a double click there maximizes or restores it.
constexpr const char TITLE_BAR[] = R"JS((function () {
  var invoke = window.zarvoInvoke;
  document.documentElement.classList.add('titlebar');
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.clientY < 28)) return;
    var t = e.target;
    if (t && typeof t.closest === 'function' &&
        t.closest('button,a,input,textarea,select,[role=button]')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'toggle_window_maximize' : 'start_window_drag').catch(function () {});
  }, true);
})();)JS";

// Script f, the Notification shim: the permission comes from the program
// through zarvoNotify; a request becomes the in-page link
// "zarvo:notifications".
constexpr const char NOTIFICATION_SHIM[] = R"JS((function () {
  var N = window.Notification;
  var p = 'default';
  var queue = [];
  function M(title, options) { return new N(title, options); }
  Object.defineProperty(M, 'permission', { get: function () { return p; } });
  M.requestPermission = function () {
    return new Promise(function (resolve) {
      queue.push(resolve);
      window.location.href = 'zarvo:notifications';
    });
  };
  window.Notification = M;
  window.zarvoNotify = function (v) {
    p = v;
    var waiting = queue;
    queue = [];
    for (var i = 0; i < waiting.length; i++) waiting[i](v);
    window.dispatchEvent(new Event('notificationpermission'));
  };
})();)JS";

// Script h, the window buttons: tells the program where the page wants the
// window buttons, again whenever the root's data-studio attribute changes.
constexpr const char WINDOW_BUTTONS_SCRIPT[] = R"JS((function () {
  var invoke = window.zarvoInvoke;
  document.addEventListener('DOMContentLoaded', function () {
    var r = document.documentElement;
    function place() {
      invoke('window_buttons', r.hasAttribute('data-studio') ? { x: 18, y: 35 } : { x: 18, y: 30 })
        .catch(function () {});
    }
    place();
    new MutationObserver(place).observe(r, { attributes: true, attributeFilter: ['data-studio'] });
  });
})();)JS";

}  // namespace

std::vector<std::string> main_window_scripts(const config::BuiltinConfig& config) {
  return {
      "window.zarvoDesktop=" + platform::js_string(config.version),  // a
      LINK_RULE,                                                    // b
      "window.zarvoCode=true",                                      // c
      "window.zarvoMeetings=true",                                  // d
      TITLE_BAR,                                                    // e
      NOTIFICATION_SHIM,                                            // f
      "window.zarvoSnapshots=1",                                    // g
      WINDOW_BUTTONS_SCRIPT,                                        // h
  };
}

platform::Result<platform::WindowSpec> main_window_spec(const platform::ShellHandle& shell) {
  auto start = platform::Url::parse(helper::site() + "/signin");
  if (!start) return start.error();
  platform::WindowSpec spec;
  spec.label = MAIN_WINDOW;
  spec.url = *start;
  spec.title = "Zarvo Email";
  spec.width = 1372;
  spec.height = 848;
  spec.min_width = 380;
  spec.min_height = 500;
  spec.overlay_title_bar = true;
  spec.background_throttling = false;
  spec.scripts = main_window_scripts(shell.config());
  spec.on_page_load = [shell](const platform::PageView& view, platform::PageLoad event) {
    handle_page_load(shell, view, event);
  };
  spec.on_navigation = [shell](const platform::Url& url) { return handle_navigation(shell, url); };
  spec.on_frame_navigation = [](const platform::Url& url) { return handle_frame_navigation(url); };
  spec.on_download = [](const platform::PageView& view, platform::DownloadEvent& event) {
    return handle_download(view, event);
  };
  spec.on_new_window = [shell](const platform::Url& url) { return handle_new_window(shell, url); };
  return spec;
}

platform::Result<platform::PageWindow> build_main_window(const platform::ShellHandle& shell) {
  auto spec = main_window_spec(shell);
  if (!spec) return spec.error();
  return shell.build_window(std::move(*spec));
}

void handle_page_load(const platform::ShellHandle& shell, const platform::PageView& view,
                      platform::PageLoad event) {
  if (event == platform::PageLoad::started) {
    (void)helper::preview_hide(shell);  // nothing to close is not a failure here
    return;
  }
  if (auto ready = shell.state<Ready>()) {
    ready->status.with([&](const std::optional<UpdateStatus>& status) {
      if (status) view.run_page_script(update_replay_script(*status));
    });
  }
  if (auto window = shell.window(view.window_label())) notifications(shell, *window, false);
}

bool handle_download(const platform::PageView& view, platform::DownloadEvent& event) {
  if (event.kind == platform::DownloadEvent::Kind::finished) {
    view.run_page_script(std::string("dispatchEvent(new CustomEvent('zarvosaved',{detail:") +
                         (event.success ? "true" : "false") + "}))");
  }
  return true;
}

}  // namespace app
