#include "main/zoom.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "main/window.h"
#include "platform/text.h"

namespace app {

double read_zoom(const std::filesystem::path& dir) {
  std::ifstream in(dir / ZOOM_FILE, std::ios::binary);
  if (!in) return 1.0;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return 1.0;
  // Taken as it is, without a check of range ("1e400" is infinity).
  return platform::parse_decimal(platform::trim_white_space(text)).value_or(1.0);
}

std::string zoom_text(double factor) {
  // The shortest text that reads back as the same double: fixed notation
  // for the factors the menu makes (1, 1.1, 1.2000000000000002, 0.5, 2),
  // an exponent only where it is shorter ("1e+300", "4e-320"). 32 bytes
  // hold the longest, "-2.2250738585072014e-308".
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, factor).ptr);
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
