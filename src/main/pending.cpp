/*
 * Gives a fixed error text naming a command the app cannot run yet, and only logs the manual
 * update check.
 */
#include "main/pending.h"

#include <cstdio>

#include "platform/log.h"

namespace app::pending {

std::string not_built(std::string_view command) {
  return "The desktop app can't do " + std::string(command) + " yet. Please update the app.";
}


void update_manually(const platform::ShellHandle&) {
  platform::log_line("update", "checking for updates is not built yet");
}



}  // namespace app::pending
