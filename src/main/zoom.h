#pragma once
// The page zoom of the main view, kept across launches in the file "zoom-1"
// of the application data directory.

#include <filesystem>
#include <string>

#include "platform/locked.h"
#include "platform/shell.h"

namespace app {

inline constexpr const char ZOOM_FILE[] = "zoom-1";

// The zoom factor, 1.0 is 100 %. Written by the menu handler (which holds
// the lock for the whole change, file write included), read by snapshots and
// the preview view for one read.
struct Zoom {
  platform::Locked<double> factor{1.0};
};

// The saved factor in `dir`, or 1.0 when the file is missing, unreadable or
// does not hold a number.
double read_zoom(const std::filesystem::path& dir);

// The factor as the shortest decimal that reads back as the same number.
std::string zoom_text(double factor);

// The menu's zoom steps ("zoom-in", "zoom-out", "zoom-reset"); other ids
// that begin with "zoom-" change nothing.
void zoom_step(const platform::ShellHandle& shell, const std::string& id);

}  // namespace app
