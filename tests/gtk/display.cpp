/*
 * Starts Xvfb on a display number it picks itself, points GTK at that display through the
 * environment, and adds xcompmgr; stop_display ends both, compositor first. The two process ids
 * are file-wide state that start_display sets and end resets.
 */
#include "display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gtk_test {

namespace {

pid_t server = -1, compositor = -1;

// The child's standard output and error go to /dev/null and argv[0] is looked up in PATH; -1 when
// spawning fails.
pid_t spawn(std::vector<std::string> args, int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  (void)keep_fd;  // inherited: descriptors are not close-on-exec by default
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then a wait so no zombie remains; the id is reset so a second call does nothing.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

bool start_display() {
  int fds[2];
  // The parent closes its write end right after spawning, so the read below ends if Xvfb exits
  // without writing a number.
  if (::pipe(fds) != 0) return false;
  std::string geometry = std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24";
  // -displayfd: the server picks a free display and writes its number.
  server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                  "-nolisten", "tcp"},
                 fds[1]);
  ::close(fds[1]);
  if (server <= 0) {
    ::close(fds[0]);
    return false;
  }
  std::string number;
  // Reads byte by byte up to the newline; a reply of "1" gives DISPLAY ":1".
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return false;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The variables above must be set before GTK opens the display; GDK_BACKEND forces X11 even on a
  // Wayland session.
  compositor = spawn({"xcompmgr"});
  if (compositor <= 0) return false;
  // The compositor announces itself by owning a selection; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

void stop_display() {
  end(compositor);
  end(server);
}

}  // namespace gtk_test
