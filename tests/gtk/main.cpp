// The GTK tests run against a private X server of their own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "display.h"

namespace {
// GLib reads G_DEBUG when it loads: start again with it set.
void with_cleared_free_memory(char** argv) {
  const char* debug = std::getenv("G_DEBUG");
  if (debug && std::strstr(debug, "gc-friendly")) return;
  ::setenv("G_DEBUG", "gc-friendly", 1);
  ::execv("/proc/self/exe", argv);
  std::perror("exec");
}

// A home of the tests' own, set before GLib reads it: what web views save
// (website data, downloads into ~/Downloads) never reaches the user's.
std::filesystem::path private_home() {
  std::string dir = (std::filesystem::temp_directory_path() / "zarvo-gtk-tests-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return {};
  ::setenv("HOME", dir.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  return dir;
}

struct Removed {
  std::filesystem::path dir;
  ~Removed() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
}  // namespace

int main(int argc, char** argv) {
  // Freed GLib memory is cleared, so that a widget used after it was freed
  // fails GTK's type checks (a critical message) instead of going unseen.
  with_cleared_free_memory(argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  Removed home{private_home()};
  if (home.dir.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  if (!gtk_test::start_display()) {
    std::fprintf(stderr, "Xvfb or xcompmgr could not be started\n");
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "GTK could not open the display\n");
    gtk_test::stop_display();
    return 1;
  }
  int status = RUN_ALL_TESTS();
  gtk_test::stop_display();
  return status;
}
