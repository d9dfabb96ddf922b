#pragma once
// Where a URL the main view opens goes.
//
// Until the full routing is built (in-page "zarvo:" links, the media embed
// hosts, the system's default handler for web, mail and telephone links),
// the main view keeps the service's own host and the page-internal schemes
// and refuses everything else, and every new window is refused.

#include "platform/shell.h"

namespace app {

bool handle_navigation(const platform::ShellHandle& shell, const platform::Url& url);
platform::NewWindow handle_new_window(const platform::ShellHandle& shell, const platform::Url& url);

}  // namespace app
