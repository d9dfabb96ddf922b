#pragma once
// Deep links of the scheme "zarvo-email": "zarvo-email://signin#FRAGMENT"
// sends the main window to the service's sign-in page with the fragment,
// and brings the window forward. Every other link is ignored.

#include <string>

#include "platform/shell.h"

namespace app {

// The deep-link target for a link: the service origin, "/signin?app#" and
// the link's fragment as the URL standard's parser gives it (the link's own
// escapes as written, what a fragment cannot hold percent-encoded); none
// for a link the program does not act on. The host must be "signin" as
// written: "sign%69n" is another host. A link holding a NUL byte is none.
std::optional<std::string> deep_link_target(const platform::Url& link);

// Acts on one link. Any thread: the window requests go to the main thread.
void open_link(const platform::ShellHandle& shell, const platform::Url& link);

// The deep-link component's notification: a JSON array of URL texts. A
// payload that is not one (bad JSON, not an array, an element that is not a
// valid URL or holds a NUL byte) is dropped whole.
void open_links(const platform::ShellHandle& shell, const std::string& payload);

}  // namespace app
