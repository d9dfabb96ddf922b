#include "main/pending.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/log.h"

namespace app::pending {

std::string not_built(std::string_view command) {
  return "The desktop app can't do " + std::string(command) + " yet. Please update the app.";
}

Helper Helper::make() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) platform::fatal("no random bytes for the helper key");
    got += static_cast<size_t>(n);
  }
  Helper h;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    h.key += hex;
  }
  return h;
}



void update_manually(const platform::ShellHandle&) {
  platform::log_line("update", "checking for updates is not built yet");
}



void quit_after_stop(const platform::ShellHandle& shell) { shell.exit(0); }

platform::Status meeting_start(const platform::ShellHandle&, const platform::PageView&,
                               const std::string&) {
  return platform::error(not_built("meeting_start"));
}
platform::Status meeting_stop(const platform::ShellHandle&) {
  return platform::error(not_built("meeting_stop"));
}
platform::Result<bool> meeting_allowed() { return platform::error(not_built("meeting_allowed")); }
platform::Status meeting_keep(const platform::ShellHandle&) {
  return platform::error(not_built("meeting_keep"));
}
platform::Result<platform::Json> code_request(const platform::ShellHandle&, const platform::PageView&,
                                              const std::string&, const std::string&,
                                              const std::optional<std::string>&) {
  return platform::error(not_built("code_request"));
}
platform::Status preview_show(const platform::ShellHandle&, const std::string&, double, double,
                              double, double, bool) {
  return platform::error(not_built("preview_show"));
}
platform::Status preview_hide(const platform::ShellHandle&) {
  return platform::error(not_built("preview_hide"));
}
platform::Status preview_reload(const platform::ShellHandle&) {
  return platform::error(not_built("preview_reload"));
}

}  // namespace app::pending
