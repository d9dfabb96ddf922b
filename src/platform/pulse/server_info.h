#pragma once
// The few facts about the sound server's devices that capture needs, each
// one request through the wrapper (pulse.h).

#include <pulse/pulseaudio.h>

#include <string>

#include "platform/result.h"

namespace platform::pulse {

struct ServerInfo {
  std::string default_sink, default_source;  // empty when there is none
};

struct SourceInfo {
  std::string name, description;
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
  bool is_monitor = false;  // the monitor of an output
};

struct SinkInfo {
  std::string name;
  std::string monitor_source;  // empty when it has none
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
};

Result<ServerInfo> server_info();
// By name; "No such entity" when there is none of that name.
Result<SourceInfo> source_info(const std::string& name);
Result<SinkInfo> sink_info(const std::string& name);

}  // namespace platform::pulse
