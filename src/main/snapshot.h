#pragma once
// Page snapshots: the page navigates to "zarvo:snapshot?x=..&y=..&w=..&h=.."
// and, when it defines `zarvoSnap`, gets back a JPEG data URL of that
// rectangle of itself, 64 pixels wide. A refused rectangle or a failed
// picture is answered with nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace app {

// The picture's width, whatever the rectangle's.
inline constexpr double SNAPSHOT_WIDTH = 64.0;

// The rectangle the link asks for, in page units: "x", "y", "w" and "h"
// from the form-encoded query (the last value of a name counts), each a
// whole decimal number, finite and not negative, with w and h at least 8.
// None otherwise.
std::optional<platform::Rect> snapshot_rect(const platform::Url& link);

// The script that hands the JPEG bytes to the page as a base64 data URL.
std::string snapshot_script(std::string_view jpeg);

// Checks the link's rectangle, scales it by the page zoom and asks the
// window's view for the picture; on the main thread.
void snapshot(const platform::PageWindow& window, const platform::Url& link, double zoom);

}  // namespace app
