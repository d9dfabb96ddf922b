/*
 * Extends the platform's default menu and routes its item ids: extend_menu finds the "View"
 * submenu and the first submenu, appends three zoom items to the one and inserts the update item
 * into the other, and handle_menu_event sends each id to the update check or the zoom step.
 */
#include "main/menu.h"

#include "main/update.h"
#include "main/zoom.h"
#include "platform/log.h"

namespace app {

platform::Status extend_menu(platform::Menu& menu) {
  platform::MenuItem* view = nullptr;
  for (auto& item : menu.items) {
    if (item.submenu && item.text == "View") {
      view = &item;
      break;
    }
  }
  if (!view) return platform::error("default View menu");
  view->submenu->push_back({"zoom-in", "Zoom In", "CmdOrCtrl+=", true, std::nullopt});
  view->submenu->push_back({"zoom-out", "Zoom Out", "CmdOrCtrl+-", true, std::nullopt});
  view->submenu->push_back({"zoom-reset", "Actual Size", "CmdOrCtrl+0", true, std::nullopt});
  platform::MenuItem* app_menu = nullptr;
  for (auto& item : menu.items) {
    // The first item with any submenu is taken as the application menu, even when that item is
    // View.
    if (item.submenu) {
      app_menu = &item;
      break;
    }
  }
  if (!app_menu) return platform::error("default app menu");
  auto& items = *app_menu->submenu;
  platform::MenuItem check{"check-updates", "Check for Updates\u2026", "", true, std::nullopt};
  // Second place, after the first item; an empty submenu gets it in first place.
  items.insert(items.begin() + std::min<size_t>(1, items.size()), std::move(check));
  return {};
}

platform::Status install_menu(const platform::ShellHandle& shell) {
  auto menu = shell.default_menu();
  if (!menu) return menu.error();
  if (auto extended = extend_menu(*menu); !extended) platform::fatal(extended.error().message);
  return shell.set_menu(*menu);
}

void handle_menu_event(const platform::ShellHandle& shell, const std::string& id) {
  if (id == "check-updates") {
    check_for_updates(shell);
    return;
  }
  if (id.rfind("zoom-", 0) == 0) zoom_step(shell, id);
}

}  // namespace app
