#pragma once
// Small pieces the helper's process and socket code share.

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace helper::io {

enum class Ready { yes, timeout, failed };

// Waits until `fd` is ready for `events` (poll(2) flags) or `deadline`
// passes on `clock`. A simulated clock moves forward while nothing happens,
// so tests of the time limits never wait for them.
Ready wait_fd(int fd, short events, platform::Instant deadline, const platform::Clock& clock);

// The operating system's text for an errno value.
std::string os_error_text(int err);

}  // namespace helper::io
