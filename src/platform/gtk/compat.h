#pragma once
// GTK 3 and WebKitGTK (webkit2gtk-4.1) headers, and the version checks the
// backend needs, kept here so the backend reads cleanly.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed: script-message handlers with reply"
#endif
#if !WEBKIT_CHECK_VERSION(2, 42, 0)
#error "WebKitGTK 2.42 or later is needed: the feature list that turns background throttling off"
#endif

namespace platform::gtk {

// How a download's destination is given: a plain path since 2.40.
inline void set_download_destination(WebKitDownload* download, const char* path) {
  webkit_download_set_destination(download, path);
}

}  // namespace platform::gtk
