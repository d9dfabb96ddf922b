/*
 * Answers the three questions that capture asks of the sound server, each with one `request`
 * through the wrapper. The library callbacks write into a local result by raw pointer, which works
 * because `request` returns only after every callback of its operation has run.
 */
#include "platform/pulse/server_info.h"

#include <optional>

#include "platform/pulse/pulse.h"

namespace platform::pulse {

namespace {

std::string text_or_empty(const char* s) {
  // Turns a null name from the server into an empty string, which callers read as "none".
  return s ? s : "";
}

// The answer of a by-name query: the callback runs once with the entry and
// once more with eol set; an eol below zero (and no entry) means none.
template <class Info>
struct Lookup {
  std::optional<Info> found;
};

std::string no_entity() {
  return pa_strerror(PA_ERR_NOENTITY);
}

}  // namespace

Result<ServerInfo> server_info() {
  ServerInfo out;
  auto done = request([&](pa_context* c) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* data) {
          if (!i) return;
          auto* o = static_cast<ServerInfo*>(data);
          o->default_sink = text_or_empty(i->default_sink_name);
          o->default_source = text_or_empty(i->default_source_name);
        },
        &out);
  });
  if (!done) return done.error();
  return out;
}

Result<SourceInfo> source_info(const std::string& name) {
  Lookup<SourceInfo> out;
  auto done = request([&](pa_context* c) {
    return pa_context_get_source_info_by_name(
        c, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
          // The last call carries eol set and no entry, so only the call before it fills `found`.
          if (eol != 0 || !i) return;
          static_cast<Lookup<SourceInfo>*>(data)->found =
              SourceInfo{text_or_empty(i->name), text_or_empty(i->description), i->sample_spec,
                         i->channel_map, i->monitor_of_sink != PA_INVALID_INDEX};
        },
        &out);
  });
  if (!done) return done.error();
  // A query that completes with no entry is reported with the library's "No such entity" text.
  if (!out.found) return error(no_entity());
  return *out.found;
}

Result<SinkInfo> sink_info(const std::string& name) {
  Lookup<SinkInfo> out;
  auto done = request([&](pa_context* c) {
    return pa_context_get_sink_info_by_name(
        c, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* data) {
          if (eol != 0 || !i) return;
          static_cast<Lookup<SinkInfo>*>(data)->found =
              SinkInfo{text_or_empty(i->name), text_or_empty(i->monitor_source_name),
                       i->sample_spec, i->channel_map};
        },
        &out);
  });
  if (!done) return done.error();
  if (!out.found) return error(no_entity());
  return *out.found;
}

}  // namespace platform::pulse
