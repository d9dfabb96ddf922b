#pragma once
// The preview: a child web view labelled "preview" laid over a rectangle of
// the main window's page, showing a web server on the user's own computer.
// Three synchronous page commands drive it (preview_show, preview_hide,
// preview_reload), and every page load that starts in the main window
// closes it.
//
// The commands hold no lock of their own; preview_show reads the page zoom
// under the Zoom lock, once. The preview is found by its label on every
// call.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace helper {

inline constexpr const char PREVIEW_VIEW[] = "preview";
inline constexpr const char NOT_LOCAL_MESSAGE[] = "Previews are this computer's own servers only.";

// The page's "url" as a preview address: http on "localhost" or
// "127.0.0.1", any port, path and query. The text comes from the page, and
// the web view reads it by the URL standard while our URL type follows
// GLib; a text the two read differently (scheme, host or port) is refused.
platform::Result<platform::Url> preview_url(std::string_view text);

// Scheme, host and port of a URL as the URL standard parses it (special
// schemes only: http, https, ws, wss, ftp), or none when it is not such a
// URL. The host is ASCII-lower-cased and percent-decoded, the scheme's
// default port is none.
struct WebOrigin {
  std::string scheme, host;
  std::optional<int> port;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};
std::optional<WebOrigin> web_origin(std::string_view text);

// The text the URL standard's basic URL parser works on: "Remove any
// leading and trailing C0 control or space from input", then "Remove all
// ASCII tab or newline from input".
std::string url_input(std::string_view text);

// Whether two URLs share an origin: scheme, host and port, the scheme's
// default port standing in for a missing one.
bool same_origin(const platform::Url& a, const platform::Url& b);

// A shell failure as the page reads it.
std::string preview_error_text(const platform::Error& e);

platform::Status preview_show(const platform::ShellHandle& shell, const std::string& url, double x,
                              double y, double width, double height, bool covered);
platform::Status preview_hide(const platform::ShellHandle& shell);
platform::Status preview_reload(const platform::ShellHandle& shell);

}  // namespace helper
