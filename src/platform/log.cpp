/*
 * Writes log lines and fatal messages to standard error with raw write calls. fatal ends the
 * process with status 101. failed_under_lock logs the reason for an exception thrown under a lock,
 * then ends the process.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace platform {

namespace {
void write_all(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // On an error, including an interrupted call, the rest of the line is dropped without a retry.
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
  // _Exit runs no atexit handlers or static destructors, so nothing touches state left
  // half-updated under a lock.
  std::_Exit(101);
}

namespace detail {

// Declared in locked.h.
[[noreturn]] void failed_under_lock(std::exception_ptr e) {
  std::string what = "unknown failure";
  try {
    // The exception is rethrown only to read what(); other exception types keep "unknown failure".
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log_line("runtime", "failure while holding a lock: " + what);
  fatal("failure while holding a lock");
}

}  // namespace detail

}  // namespace platform
