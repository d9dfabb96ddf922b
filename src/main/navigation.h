#pragma once
// Where a URL that the main view opens goes.
//
// - `handle_navigation`: a navigation of the main view's top frame. The four
//   in-page "zarvo:" links are commands and never load; the embeddable media
//   players, the service's host and the page-internal schemes load inside;
//   web, mail, telephone and system-settings links go to the system's
//   default handler; everything else is refused.
// - `handle_frame_navigation`: a frame's own navigation inside the main
//   view. Only what loads inside (the players, the service's host, the
//   page-internal schemes) loads; nothing else happens, ever: a frame never
//   reaches a "zarvo:" command, a restart or the system's handler.
// - `handle_new_window`: every request to open a window. Only the music
//   service's authorization popup gets one; other web, mail and telephone
//   links go to the system's default handler.
//
// All run on the main thread and return at once.

#include <array>
#include <string_view>

#include "platform/shell.h"

namespace app {

// The embed allow-list: hosts compared exactly with the URL's host, and
// whether only paths under "/embed/" load inside.
struct EmbedHost {
  std::string_view host;
  bool embed_paths_only;
};
inline constexpr std::array<EmbedHost, 6> EMBED_HOSTS{{
    {"youtube.com", true},
    {"www.youtube.com", true},
    {"youtube-nocookie.com", false},
    {"www.youtube-nocookie.com", false},
    {"open.spotify.com", true},
    {"embed.music.apple.com", false},
}};

// The one host whose popup opens a window of its own.
inline constexpr std::string_view MUSIC_AUTHORIZATION_HOST = "authorize.music.apple.com";

// The schemes the system's default handler is given.
bool may_open(const platform::Url& url);

// The URL's host is on the embed allow-list and its path rule holds.
bool embed_allowed(const platform::Url& url);

// A "blob:" URL whose inner origin (the document that made it), read by the
// URL standard as the web view reads it, is `origin`.
bool blob_of_origin(const platform::Url& url, const platform::Url& origin);

// What loads inside a frame of the main view, `site` being the service
// origin: an allowed player, a page of the service's host (any scheme or
// port), or a "blob:", "data:" or "about:" URL.
bool loads_in_frame(const platform::Url& url, const platform::Url& site);

bool handle_navigation(const platform::ShellHandle& shell, const platform::Url& url);
bool handle_frame_navigation(const platform::Url& url);
platform::NewWindow handle_new_window(const platform::ShellHandle& shell, const platform::Url& url);

}  // namespace app
