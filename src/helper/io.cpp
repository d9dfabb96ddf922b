#include "helper/io.h"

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

}  // namespace helper::io
