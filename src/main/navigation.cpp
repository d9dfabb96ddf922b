#include "main/navigation.h"

#include "helper/preview.h"
#include "helper/site.h"
#include "main/notifications.h"
#include "main/snapshot.h"
#include "main/update.h"
#include "main/window.h"
#include "main/zoom.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace app {

namespace {

std::optional<platform::Url> service_origin() {
  auto site = platform::Url::parse(helper::site());
  if (!site) return std::nullopt;
  return *site;
}

bool on_service_host(const platform::Url& url, const std::optional<platform::Url>& site) {
  // Scheme and port are not compared: the service's host is the service.
  return site && !url.host().empty() && url.host() == site->host();
}

bool internal_scheme(const platform::Url& url) {
  return url.scheme() == "blob" || url.scheme() == "data" || url.scheme() == "about";
}

// The path of a "blob:" URL as the URL standard's basic URL parser gives
// it, from the URL's whole text; none when the text is no blob URL.
std::optional<std::string> blob_path(std::string_view text) {
  // The whole URL is cleaned once, never a part of it.
  const std::string input = helper::url_input(text);
  // The scheme, ASCII case-insensitively.
  if (input.find(':') != 4) return std::nullopt;
  for (size_t i = 0; i < 4; ++i)
    if ((input[i] | 0x20) != "blob"[i]) return std::nullopt;
  // Scheme state, for a scheme that is not special: a "/" after ":" starts
  // a path of segments, whose serialisation begins with "/" and so never
  // parses as a URL of its own (the rest is returned as it is, which keeps
  // that "/"); any other rest is an opaque path.
  std::string_view rest = std::string_view(input).substr(5);
  if (rest.starts_with('/')) return std::string(rest);
  // Opaque path state: up to "?" or "#"; "If c is U+0020 SPACE: if
  // remaining starts with U+003F (?) or U+0023 (#), then append "%20" [...].
  // Otherwise, append U+0020 SPACE"; any other code point is UTF-8
  // percent-encoded with the C0 control percent-encode set (C0 controls and
  // everything above U+007E (~)).
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string path;
  for (size_t i = 0; i < rest.size() && rest[i] != '?' && rest[i] != '#'; ++i) {
    auto b = static_cast<unsigned char>(rest[i]);
    bool before_query_or_fragment =
        i + 1 < rest.size() && (rest[i + 1] == '?' || rest[i + 1] == '#');
    if (b < 0x20 || b > 0x7e || (b == ' ' && before_query_or_fragment)) {
      path += '%';
      path += HEX[b >> 4];
      path += HEX[b & 0xf];
    } else {
      path += rest[i];
    }
  }
  return path;
}

}  // namespace

bool may_open(const platform::Url& url) {
  const auto& s = url.scheme();
  return s == "http" || s == "https" || s == "mailto" || s == "tel" ||
         s == "x-apple.systempreferences";
}

bool embed_allowed(const platform::Url& url) {
  for (const auto& e : EMBED_HOSTS) {
    if (url.host() != e.host) continue;
    return !e.embed_paths_only || url.path().starts_with("/embed/");
  }
  return false;
}

bool blob_of_origin(const platform::Url& url, const platform::Url& origin) {
  if (url.scheme() != "blob") return false;
  // "blob:https://host:port/uuid": the path is the URL of the origin that
  // made it ("blob:null/..." for an opaque one, which never matches). It is
  // read from the text as the page gave it, and by the URL standard, as the
  // web view reads it: GLib reads "https://evil.example\@zarvo.email/" as a
  // user at "zarvo.email", the web as "evil.example" (in a special scheme
  // "\" is "/"), and the outer URL's parsed path has been through GLib,
  // which resolves dot segments and decodes escapes that the web leaves
  // alone in a blob URL. The path is the whole URL's: a control character
  // after "blob:" is escaped in it, not dropped ("blob:\x01https://..." has
  // the path "%01https://...", which is no URL).
  // "Let pathURL be the result of parsing the result of URL path
  // serializing url. If pathURL is failure, return a new opaque origin. If
  // pathURL's scheme is "http", "https", or "file", then return pathURL's
  // origin. Return a new opaque origin." A file origin is opaque too, and
  // never the service's.
  auto path = blob_path(url.text());
  if (!path) return false;
  auto inner = helper::web_origin(*path);
  if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return false;
  return inner == helper::web_origin(origin.text());
}

bool loads_in_frame(const platform::Url& url, const platform::Url& site) {
  return embed_allowed(url) || on_service_host(url, site) || internal_scheme(url);
}

bool handle_navigation(const platform::ShellHandle& shell, const platform::Url& url) {
  const std::string& text = url.text();
  // 1.-4. The in-page links: commands to the program, never loaded.
  if (url.scheme() == "zarvo" && url.path() == "snapshot") {
    if (auto window = shell.window(MAIN_WINDOW)) {
      double zoom = 1.0;
      if (auto state = shell.state<Zoom>()) zoom = state->factor.copy();
      snapshot(*window, url, zoom);
    }
    return false;
  }
  // A restart first lets a recording drain (see app::restart).
  if (text == "zarvo:restart") restart(shell);
  if (text == "zarvo:notifications") {
    if (auto window = shell.window(MAIN_WINDOW)) notifications(shell, *window, true);
    return false;
  }
  if (text == "zarvo:check-updates") {
    check_for_updates(shell);
    return false;
  }
  auto site = service_origin();
  // 5. The media players.
  if (embed_allowed(url)) return true;
  // 6. The service.
  if (on_service_host(url, site)) return true;
  // 7. Page-internal schemes. Deviation, for safety: a blob fills the
  // window only when the service made it. Another site's blob at the top
  // would be a page of that site with no address bar to tell, the way to
  // a fake sign-in form.
  if (url.scheme() == "blob") return site && blob_of_origin(url, *site);
  if (internal_scheme(url)) return true;
  // 8. The rest: to the system's default handler when it takes the scheme.
  if (may_open(url)) (void)shell.open_with_system(text);
  return false;
}

bool handle_frame_navigation(const platform::Url& url) {
  auto site = service_origin();
  return site && loads_in_frame(url, *site);
}

platform::NewWindow handle_new_window(const platform::ShellHandle& shell,
                                      const platform::Url& url) {
  if (url.scheme() == "https" && url.host() == MUSIC_AUTHORIZATION_HOST)
    return platform::NewWindow::allow;
  if (may_open(url)) (void)shell.open_with_system(url.text());
  return platform::NewWindow::deny;
}

}  // namespace app
