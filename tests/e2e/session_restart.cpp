// End-to-end: the session token the service sets is read back through the
// real web view's cookie store, and read again after the application has
// restarted itself (a fresh process that never loads the sign-in page).
//
//   session_restart MARKER_FILE
//
// First run (no marker): loads the sign-in page, prints
// "before restart: TOKEN", writes the marker and restarts. The new process
// (marker present) loads nothing but a blank page, prints
// "after restart: TOKEN" and exits 0.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/site.h"
#include "platform/app.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: session_restart MARKER_FILE\n");
    return 2;
  }
  std::filesystem::path marker = argv[1];
  bool restarted = std::filesystem::exists(marker);

  platform::AppBuilder builder = platform::default_builder();
  builder.setup = [marker, restarted](const platform::ShellHandle& shell) -> platform::Status {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = *platform::Url::parse(restarted ? "about:blank" : helper::site() + "/signin");
    spec.title = "session check";
    auto done = std::make_shared<bool>(false);
    spec.on_page_load = [shell, marker, restarted, done](const platform::PageView& view,
                                                         platform::PageLoad event) {
      if (event != platform::PageLoad::finished || *done) return;
      *done = true;
      // Cookies are read off the main thread, as the commands do.
      std::thread([shell, view, marker, restarted] {
        std::string token = helper::session(view);
        std::printf("%s restart: %s\n", restarted ? "after" : "before", token.c_str());
        std::fflush(stdout);
        if (restarted) {
          shell.exit(token.empty() ? 1 : 0);
          return;
        }
        std::ofstream(marker) << token;
        shell.restart();
      }).detach();
    };
    auto window = shell.build_window(std::move(spec));
    if (!window) return window.error();
    return {};
  };
  auto app = platform::build_app(std::move(builder), config::build_config());
  if (!app) platform::fatal(app.error().message);
  platform::run_app(std::move(*app));
}
