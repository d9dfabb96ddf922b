#include "main/snapshot.h"

#include <glib.h>

#include <cmath>
#include <map>

#include "platform/text.h"

namespace app {

std::optional<platform::Rect> snapshot_rect(const platform::Url& link) {
  std::map<std::string, std::string> pairs;
  std::string_view query = link.query() ? std::string_view(*link.query()) : std::string_view();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = platform::form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : platform::form_decode(pair.substr(eq + 1));
    pairs[name] = value;  // the last value of a name wins
  }
  double v[4];
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    auto it = pairs.find(names[i]);
    if (it == pairs.end()) return std::nullopt;
    // "inf" and "nan" parse, and are refused here with everything not
    // finite; "1e-400" is 0.
    auto number = platform::parse_decimal(it->second);
    // -0 counts as 0.
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    v[i] = *number;
  }
  if (v[2] < 8 || v[3] < 8) return std::nullopt;
  return platform::Rect{v[0], v[1], v[2], v[3]};
}

std::string snapshot_script(std::string_view jpeg) {
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size());
  std::string script = std::string("window.zarvoSnap&&zarvoSnap('data:image/jpeg;base64,") + base64 + "')";
  g_free(base64);
  return script;
}

void snapshot(const platform::PageWindow& window, const platform::Url& link, double zoom) {
  auto rect = snapshot_rect(link);
  if (!rect) return;
  // Page units to the view's points.
  platform::Rect scaled{rect->x * zoom, rect->y * zoom, rect->width * zoom, rect->height * zoom};
  platform::PageView view = window.view();
  // Each request answers on its own, in the order the pictures are ready.
  view.snapshot(scaled, SNAPSHOT_WIDTH, [view](std::optional<std::string> jpeg) {
    if (jpeg) view.run_page_script(snapshot_script(*jpeg));
  });
}

}  // namespace app
