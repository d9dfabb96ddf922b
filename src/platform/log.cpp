#include "platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {
void write_all(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void log_line(std::string_view subsystem, std::string_view message) {
  std::string line;
  line.reserve(subsystem.size() + message.size() + 4);
  line += '[';
  line += subsystem;
  line += "] ";
  line += message;
  line += '\n';
  write_all(line);
}

void fatal(std::string_view text) {
  std::string line = "fatal: ";
  line += text;
  line += '\n';
  write_all(line);
  std::_Exit(101);
}

}  // namespace platform
