#pragma once
// The main window, labelled "main": the service's web application from its
// sign-in page, the eight scripts injected into every page it loads, and the
// page-load and download handlers.

#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/shell.h"

namespace app {

inline constexpr const char MAIN_WINDOW[] = "main";

// The scripts a to h, in injection order.
std::vector<std::string> main_window_scripts(const config::BuiltinConfig& config);

// The main window's settings, scripts and handlers; an error when the start
// page is not a valid URL.
platform::Result<platform::WindowSpec> main_window_spec(const platform::ShellHandle& shell);

// Builds (and so shows) the main window.
platform::Result<platform::PageWindow> build_main_window(const platform::ShellHandle& shell);

void handle_page_load(const platform::ShellHandle& shell, const platform::PageView& view,
                      platform::PageLoad event);
bool handle_download(const platform::PageView& view, platform::DownloadEvent& event);

}  // namespace app
