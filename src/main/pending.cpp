#include "main/pending.h"

#include <cstdio>

#include "platform/log.h"

namespace app::pending {

std::string not_built(std::string_view command) {
  return "The desktop app can't do " + std::string(command) + " yet. Please update the app.";
}

void ask_to_listen() {}

void notifications(const platform::PageWindow&, bool) {}

void snapshot(const platform::PageWindow& window, const platform::Url&, double zoom) {
  char text[96];
  std::snprintf(text, sizeof text, "snapshot of %s asked at zoom %g; not built yet",
                window.label().c_str(), zoom);
  platform::log_line("snapshot", text);
}

void place_window_buttons(const platform::PageWindow& window, double x, double y) {
  char text[96];
  std::snprintf(text, sizeof text, "buttons of %s asked at (%g, %g); none drawn yet",
                window.label().c_str(), x, y);
  platform::log_line("window", text);
}

void open_links(const platform::ShellHandle&, const std::string&) {}
void open_link(const platform::ShellHandle&, const platform::Url&) {}

}  // namespace app::pending
