#include "main/navigation.h"

#include "helper/site.h"
#include "main/update.h"

namespace app {

bool handle_navigation(const platform::ShellHandle& shell, const platform::Url& url) {
  // The in-page links of updates; they never load.
  if (url.scheme() == "zarvo" && url.path() == "check-updates") {
    check_for_updates(shell);
    return false;
  }
  if (url.scheme() == "zarvo" && url.path() == "restart") {
    restart(shell);
    return false;
  }
  auto site = platform::Url::parse(helper::site());
  // Scheme and port are not compared: the service's host is the service.
  if (site && !url.host().empty() && url.host() == site->host()) return true;
  return url.scheme() == "blob" || url.scheme() == "data" || url.scheme() == "about";
}

platform::NewWindow handle_new_window(const platform::ShellHandle&, const platform::Url&) {
  return platform::NewWindow::deny;
}

}  // namespace app
