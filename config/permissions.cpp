// The permission sets of the application and its shell, and the two grants
// that resolve into the command-access table.

#include <functional>
#include <set>

#include "config/access.h"
#include "config/commands.h"

namespace config {

namespace {

// Underscores become dashes after the verb: ("allow", "meeting_start") gives
// "allow-meeting-start".
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string id(verb);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// A set with one allow and one deny permission per command, and a default
// group of the allow permissions named in `defaults`.
PermissionSet area(std::string key, std::vector<std::string_view> commands,
                   std::vector<std::string_view> defaults, std::string description) {
  // Each command gets an allow and a deny permission. Only allow names go into the default group,
  // so expanding "key:default" never yields a denied command.
  PermissionSet set{std::move(key), std::nullopt, {}};
  for (auto c : commands) {
    set.permissions.push_back({permission_name("allow", c), {std::string(c)}, {}});
    set.permissions.push_back({permission_name("deny", c), {}, {std::string(c)}});
  }
  DefaultGroup group{std::move(description), {}};
  for (auto c : defaults) group.permissions.push_back(permission_name("allow", c));
  set.default_group = std::move(group);
  return set;
}

// Copies a fixed name array into a vector so it can be extended or passed to area.
template <size_t N>
std::vector<std::string_view> list(const std::array<std::string_view, N>& names) {
  return {names.begin(), names.end()};
}

std::vector<PermissionSet> permission_sets() {
  std::vector<PermissionSet> sets;

  // The application's own commands: an allow and a deny permission each,
  // no default group.
  PermissionSet app{"app", std::nullopt, {}};
  for (auto c : OWN_COMMANDS) {
    app.permissions.push_back({permission_name("allow", c), {std::string(c)}, {}});
    app.permissions.push_back({permission_name("deny", c), {}, {std::string(c)}});
  }
  sets.push_back(std::move(app));

  // The core set has no permissions of its own. Its default group only refers to the subsets'
  // defaults, such as "core:window:default", which allowed_commands expands recursively.
  PermissionSet core{"core", DefaultGroup{"Default permissions of the shell", {}}, {}};
  for (auto a : {"app", "event", "image", "menu", "path", "resource", "tray", "webview", "window"})
    core.default_group->permissions.push_back(std::string("core:") + a + ":default");
  sets.push_back(std::move(core));

  sets.push_back(area("core:app", {"app_version", "app_name", "app_hide", "app_show"},
                      {"app_version", "app_name"}, "Application information"));
  sets.push_back(area("core:event", {"listen", "unlisten", "emit", "emit_to"},
                      {"listen", "unlisten", "emit", "emit_to"}, "Events"));
  sets.push_back(area("core:image", {"image_from_bytes", "image_from_path", "image_rgba", "image_size"},
                      {"image_from_bytes", "image_from_path", "image_rgba", "image_size"}, "Images"));
  sets.push_back(area("core:menu", {"menu_new", "menu_append", "menu_popup", "menu_set_as_app_menu"},
                      {"menu_new", "menu_append", "menu_popup"}, "Menus"));
  sets.push_back(area("core:path", {"resolve_directory", "path_join", "path_basename"},
                      {"resolve_directory", "path_join", "path_basename"}, "Paths"));
  sets.push_back(area("core:resource", {"resource_close"}, {"resource_close"}, "Resources"));
  sets.push_back(area("core:tray", {"tray_new", "tray_set_icon", "tray_set_menu"},
                      {"tray_new", "tray_set_icon", "tray_set_menu"}, "Tray icon"));
  sets.push_back(area("core:webview", {"create_webview", "webview_position", "set_webview_zoom"},
                      {"webview_position"}, "Web views"));

  // Besides the shared and service-only window commands, six more are listed that neither grant in
  // build_access refers to.
  std::vector<std::string_view> window = list(WINDOW_COMMANDS);
  for (auto c : SERVICE_WINDOW_COMMANDS) window.push_back(c);
  for (auto c : {"set_window_title", "window_inner_size", "window_outer_position", "show_window",
                 "hide_window", "set_window_fullscreen"})
    window.push_back(c);
  sets.push_back(area("core:window", window,
                      {"is_window_maximized", "window_inner_size", "window_outer_position"},
                      "Window queries"));

  sets.push_back(area("deep-link", {"deep_link_current", "deep_link_is_registered"},
                      {"deep_link_current"}, "Deep links"));
  sets.push_back(area("dialog", {"dialog_open", "dialog_save", "dialog_message", "dialog_ask"},
                      {"dialog_open", "dialog_save", "dialog_message", "dialog_ask"}, "Dialogs"));
  sets.push_back(area("notification", list(NOTIFIER_COMMANDS), list(NOTIFIER_COMMANDS),
                      "Desktop notifications"));
  // The opener's default names its open command, but no grant refers to the opener set, so that
  // command never enters the resolved table.
  sets.push_back(area("opener", {OPENER_OPEN_COMMAND, "open_path", "reveal_item_in_dir"},
                      {OPENER_OPEN_COMMAND},
                      "Open mail, telephone, http and https addresses with the system"));
  sets.push_back(area("updater", {"update_check", "update_download", "update_install"},
                      {"update_check", "update_download", "update_install"}, "Updates"));
  sets.push_back(area("window-state", {"save_window_state", "restore_window_state"},
                      {"save_window_state", "restore_window_state"}, "Window state"));
  return sets;
}

// One grant: these permissions, for pages in these contexts of these windows.
struct Grant {
  // Every context is paired with every command the permissions expand to; windows are glob
  // patterns over window labels.
  std::vector<Context> contexts;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "set:permission" or "set:default"
};

// The commands a permission reference allows, default groups expanded.
void allowed_commands(const std::vector<PermissionSet>& sets, const std::string& ref,
                      std::vector<std::string>& out) {
  // Splits at the last colon, so "core:window:allow-x" gives key "core:window" and name "allow-x".
  // A reference with no colon makes both key and name the whole text.
  size_t colon = ref.rfind(':');
  std::string key = ref.substr(0, colon), name = ref.substr(colon + 1);
  for (const auto& set : sets) {
    if (set.key != key) continue;
    // A "default" reference to a set without a default group falls through to searching for a
    // permission literally named "default", which finds nothing.
    if (name == "default" && set.default_group) {
      for (const auto& p : set.default_group->permissions)
        allowed_commands(sets, p.find(':') == std::string::npos ? key + ":" + p : p, out);
      return;
    }
    for (const auto& p : set.permissions)
      if (p.id == name) out.insert(out.end(), p.allow.begin(), p.allow.end());
    // Only the first set with the key is used; an unknown key or permission adds nothing and
    // raises no error.
    return;
  }
}

}  // namespace

platform::Result<CommandAccess> build_access(const platform::Url& front_end,
                                             std::string_view service_origin) {
  auto service = UrlPattern::compile(std::string(service_origin) + "/*");
  if (!service) return service.error();
  // Development pages served over http by localhost on any port.
  auto localhost = UrlPattern::compile("http://localhost:*/*");
  if (!localhost) return localhost.error();

  // Denied stays empty and own_permissions is true, so lookup requires an allow entry for every
  // command.
  CommandAccess access{{}, {}, permission_sets(), true, front_end};

  // Own commands and shared window commands, for local, service and localhost pages in the window
  // labelled "main".
  Grant all_pages{{Context{true, {}}, Context{false, *service}, Context{false, *localhost}},
                  {"main"},
                  {}};
  for (auto c : OWN_COMMANDS) all_pages.permissions.push_back("app:" + permission_name("allow", c));
  for (auto c : WINDOW_COMMANDS)
    all_pages.permissions.push_back("core:window:" + permission_name("allow", c));

  // Notifications and the service-only window commands, for local and service pages only;
  // localhost pages get neither.
  Grant service_pages{{Context{true, {}}, Context{false, *service}}, {"main"}, {"notification:default"}};
  for (auto c : SERVICE_WINDOW_COMMANDS)
    service_pages.permissions.push_back("core:window:" + permission_name("allow", c));

  for (const Grant& grant : {all_pages, service_pages}) {
    // An empty pattern would glob-match only an empty label, so it is refused.
    for (const auto& w : grant.windows)
      if (w.empty()) return platform::error("invalid window pattern: empty");
    std::vector<std::string> commands;
    for (const auto& ref : grant.permissions) allowed_commands(access.sets, ref, commands);
    // Entries carry no web-view patterns, so callers match by window label only. A command reached
    // through both grants gets entries from each, and lookup may return several.
    for (const auto& command : commands)
      for (const auto& context : grant.contexts)
        access.allowed[command].push_back(Entry{context, grant.windows, {}, std::nullopt});
  }
  return access;
}

}  // namespace config
