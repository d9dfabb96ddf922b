#pragma once
// The application menu: the platform's default menu with three zoom items in
// "View" and "Check for Updates…" in the application menu.

#include <string>

#include "platform/result.h"
#include "platform/shell.h"

namespace app {

// Adds the four items to `menu`. An error names the submenu that is missing
// ("default View menu", "default app menu"); both are fatal at start-up.
platform::Status extend_menu(platform::Menu& menu);

// Builds the extended default menu and makes it the application's menu.
// A missing submenu stops the process; any other failure is returned.
platform::Status install_menu(const platform::ShellHandle& shell);

void handle_menu_event(const platform::ShellHandle& shell, const std::string& id);

}  // namespace app
