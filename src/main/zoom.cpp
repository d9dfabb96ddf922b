#include "main/zoom.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "main/window.h"

namespace app {

namespace {
bool is_space(std::string_view s, size_t i, size_t& len) {
  // Unicode white space, as UTF-8: decode one character with GLib.
  const char* p = s.data() + i;
  gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(s.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
  len = static_cast<size_t>(g_utf8_next_char(p) - p);
  // U+0085 (next line) is white space too, though GLib files it as a control.
  return g_unichar_isspace(c) || c == 0x85;
}

std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_space(s, 0, len)) s.remove_prefix(len);
  // From the end: step back over whole characters.
  for (;;) {
    if (s.empty()) break;
    const char* start = g_utf8_find_prev_char(s.data(), s.data() + s.size());
    if (!start) break;
    size_t at = static_cast<size_t>(start - s.data());
    if (!is_space(s, at, len) || at + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}
}  // namespace

double read_zoom(const std::filesystem::path& dir) {
  std::ifstream in(dir / ZOOM_FILE, std::ios::binary);
  if (!in) return 1.0;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return 1.0;
  std::string_view t = trim(text);
  if (t.empty()) return 1.0;
  // A leading "+" is allowed by the decimal grammar the file is read with.
  if (t.front() == '+') t.remove_prefix(1);
  double value = 1.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc{} || end != t.data() + t.size()) return 1.0;
  return value;
}

std::string zoom_text(double factor) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, factor, std::chars_format::fixed);
  if (ec != std::errc{}) return "1";
  // chars_format::fixed with no precision gives the shortest round-trip text.
  return std::string(buf, end);
}

void zoom_step(const platform::ShellHandle& shell, const std::string& id) {
  auto zoom = shell.state<Zoom>();
  if (!zoom) return;
  zoom->factor.with([&](double& f) {
    double z;
    if (id == "zoom-in") {
      z = std::isnan(f) ? 2.0 : std::min(f + 0.1, 2.0);
    } else if (id == "zoom-out") {
      z = std::isnan(f) ? 0.5 : std::max(f - 0.1, 0.5);
    } else if (id == "zoom-reset") {
      z = 1.0;
    } else {
      return;
    }
    f = z;
    if (auto window = shell.window(MAIN_WINDOW)) (void)window->view().set_zoom(z);
    auto dir = shell.data_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    std::ofstream out(*dir / ZOOM_FILE, std::ios::binary | std::ios::trunc);
    out << zoom_text(z);
  });
}

}  // namespace app
