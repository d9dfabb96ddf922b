// Applications capturing a microphone, from the server's source outputs.
//
// A source output is a capture stream. It counts when it runs (not corked)
// on a real source: captures of an output's monitor are the computer's
// sound, not a microphone. Streams without a client are the server's own
// (filters, remapped sources); ours are recognised by our process id (our
// recordings run on another connection than this query) and by this
// connection's client index. The properties are what each client says about
// itself.
//
// The queries run on the sound platform's watch line: a poll that stalls
// and times out drops only that connection, never the recording's.

#include "platform/mic_users.h"

#include <charconv>
#include <set>
#include <string_view>

#include "platform/pulse/pulse.h"

namespace platform {

namespace {

struct Capture {
  uint32_t client = PA_INVALID_INDEX;
  uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  std::string app_id, binary, pid;
};

struct Listing {
  uint32_t own_client = PA_INVALID_INDEX;
  std::set<uint32_t> monitors;
  std::vector<Capture> captures;
  bool complete = true;
};

std::string property(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

bool same_pid(const std::string& text, uint32_t pid) {
  uint32_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return ec == std::errc() && end == text.data() + text.size() && parsed == pid;
}

}  // namespace

std::vector<std::string> apps_on_mic(uint32_t own_pid) {
  Listing listing;
  auto sources = pulse::request(
      [&](pa_context* c) {
        listing.own_client = pa_context_get_index(c);
        return pa_context_get_source_info_list(
            c,
            [](pa_context*, const pa_source_info* i, int eol, void* data) {
              auto* l = static_cast<Listing*>(data);
              if (eol < 0) l->complete = false;
              if (eol != 0 || !i) return;
              if (i->monitor_of_sink != PA_INVALID_INDEX) l->monitors.insert(i->index);
            },
            &listing);
      },
      pulse::REQUEST_LIMIT, pulse::Line::watch);
  if (!sources || !listing.complete) return {};
  auto outputs = pulse::request(
      [&](pa_context* c) {
        // The same connection as the listing above, unless the server went away
        // in between; then this request fails anyway.
        listing.own_client = pa_context_get_index(c);
        return pa_context_get_source_output_info_list(
            c,
            [](pa_context*, const pa_source_output_info* i, int eol, void* data) {
              auto* l = static_cast<Listing*>(data);
              if (eol < 0) l->complete = false;
              if (eol != 0 || !i) return;
              l->captures.push_back(
                  Capture{i->client, i->source, i->corked != 0,
                          property(i->proplist, PA_PROP_APPLICATION_ID),
                          property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                          property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID)});
            },
            &listing);
      },
      pulse::REQUEST_LIMIT, pulse::Line::watch);
  if (!outputs || !listing.complete) return {};

  std::vector<std::string> ids;
  for (const Capture& capture : listing.captures) {
    if (capture.client == PA_INVALID_INDEX || capture.client == listing.own_client) continue;
    if (capture.corked || listing.monitors.count(capture.source)) continue;
    if (same_pid(capture.pid, own_pid)) continue;
    std::string id = !capture.app_id.empty() ? capture.app_id : capture.binary;
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace platform
