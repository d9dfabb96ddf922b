#include "main/update.h"

#include <charconv>

#include "platform/json.h"

namespace app {

std::string update_replay_script(const UpdateStatus& status) {
  char done[32];
  // Shortest text that reads back as the same double: 0, 0.07, 1.
  auto [end, ec] = std::to_chars(done, done + sizeof done, status.done);
  std::string done_text = ec == std::errc{} ? std::string(done, end) : "0";
  return "window.zarvoUpdate={version:" + platform::js_string(status.version) +
         ",done:" + done_text + "};dispatchEvent(new Event('zarvoupdate'))";
}

void update_loop(const platform::ShellHandle&) {}

}  // namespace app
