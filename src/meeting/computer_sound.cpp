#include "meeting/computer_sound.h"

#include <algorithm>
#include <exception>
#include <string>

#include "platform/log.h"

namespace meeting {

void system_data(Track& others, const std::vector<std::vector<float>>& channels) {
  size_t length = 0;
  for (const auto& channel : channels) length = std::max(length, channel.size());
  if (length == 0) return;
  std::vector<float> mixed(length);
  for (size_t i = 0; i < length; ++i) {
    float sum = 0.0f;
    uint32_t count = 0;
    for (const auto& channel : channels) {
      if (i < channel.size()) {
        sum += channel[i];
        ++count;
      }
    }
    mixed[i] = sum / static_cast<float>(count);
  }
  others.push(mixed);
}

std::optional<platform::SystemAudioCapture> system_capture(const std::shared_ptr<Track>& others) {
  auto holder = std::make_shared<platform::Locked<platform::SystemAudioCallback>>(
      [others](const std::vector<std::vector<float>>& channels) {
        system_data(*others, channels);
      });
  // A capture that stops during the recording leaves the track silent; the
  // line says why.
  auto on_error = [](const std::string& text) {
    platform::log_line("meeting", "computer sound: " + text);
  };
  try {
    auto capture = platform::create_system_audio(holder, on_error);
    // Without a sound server or an output device there is nothing to
    // capture, whatever the library's reason.
    if (!capture) {
      platform::log_line("meeting", "computer sound: no display or output device");
      return std::nullopt;
    }
    if (auto started = platform::start_system_audio(*capture); !started) {
      platform::log_line("meeting", "computer sound: " + started.error().message);
      return std::nullopt;  // the capture is released here
    }
    return std::move(*capture);
  } catch (const std::exception&) {
    platform::log_line("meeting", "computer sound: no display or output device");
    return std::nullopt;
  }
}

bool probe_capture() {
  return platform::capture_content_available();
}

}  // namespace meeting
