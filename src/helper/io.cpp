#include "helper/io.h"

#include <glib.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace helper::io {

Ready wait_fd(int fd, short events, platform::Instant deadline, const platform::Clock& clock) {
  using namespace std::chrono;
  for (;;) {
    auto now = clock.now();
    if (now >= deadline) return Ready::timeout;
    // A simulated clock: look briefly, then move simulated time on.
    int ms = clock.simulated
                 ? 1
                 : static_cast<int>(std::min<long long>(
                       ceil<milliseconds>(deadline - now).count(), 60'000));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return Ready::yes;  // error and hang-up count: the next call tells
    if (r < 0 && errno != EINTR) return Ready::failed;
    if (clock.simulated) clock.sleep(100ms);
  }
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may not be `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  // GLib's repair stops at NUL bytes, which are valid UTF-8: repair the runs
  // between them and keep the NULs.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nul = bytes.find('\0', start);
    std::string_view run = bytes.substr(start, (nul == std::string_view::npos ? bytes.size() : nul) - start);
    gchar* text = g_utf8_make_valid(run.data(), static_cast<gssize>(run.size()));
    out += text;
    g_free(text);
    if (nul == std::string_view::npos) return out;
    out += '\0';
    start = nul + 1;
  }
}

}  // namespace helper::io
