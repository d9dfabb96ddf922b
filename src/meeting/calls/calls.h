#pragma once
// Call detection. A thread started once at setup looks every 3 seconds at
// which other applications capture a microphone, names the first one that
// is a known call application or browser, and tells the page with the
// `zarvocall` event: "started" once the same name has been seen for 15 s,
// "ended" once no known name has been seen for 30 s. It runs for the life
// of the process, independent of any recording, and shares nothing but the
// ShellHandle.
//
// Known applications are looked up by their (macOS-style) bundle
// identifiers. Linux applications have none, so the identifiers that the
// sound server reports are first mapped onto that table (`table_id`).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/shell.h"

namespace calls {

struct CallApp {
  std::string_view id;    // compared exactly, case-sensitively, as a whole
  std::string_view name;  // what the page receives
};

inline constexpr std::array<CallApp, 16> CALL_APPS{{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Teams"},
    {"com.microsoft.teams", "Teams"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"Cisco-Systems.Spark", "Webex"},
    {"com.hnc.Discord", "Discord"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"desktop.WhatsApp", "WhatsApp"},
    {"com.google.Chrome", "your browser"},
    {"com.apple.Safari", "your browser"},
    {"company.thebrowser.Browser", "your browser"},
    {"org.mozilla.firefox", "your browser"},
    {"com.microsoft.edgemac", "your browser"},
    {"com.brave.Browser", "your browser"},
}};

// How often the watcher looks, and the two rules (whole elapsed seconds).
inline constexpr platform::Duration POLL_INTERVAL = std::chrono::seconds(3);
inline constexpr int64_t STARTED_AFTER_S = 15;
inline constexpr int64_t ENDED_AFTER_S = 30;

// The table identifier of a Linux application's identifier (its
// application id, else its executable's name); unknown ones come back
// unchanged. See linux_apps.cpp for the mapping.
std::string_view table_id(std::string_view linux_id);

// The other applications capturing a microphone, as table identifiers, in
// the sound server's order; empty when the query fails. This process is
// never among them.
std::vector<std::string> apps_on_mic(uint32_t own_pid);

// The name of the first identifier that is in the table, or none.
std::optional<std::string> call_app_name(std::vector<std::string> ids);

// What the watcher remembers between polls. Owned by its thread.
struct WatchState {
  struct Call {
    std::string name;
    platform::Instant since;  // first seen
    bool told = false;        // "started" was dispatched
  };
  std::optional<Call> current;
  std::optional<platform::Instant> absent_since;
};

// Applies one poll's finding to the state; the `zarvocall` detail to
// dispatch, if the poll completes a rule.
std::optional<platform::Json> update(WatchState& state, const std::optional<std::string>& name,
                                     platform::Instant now);

// One pass of the watcher: sleep POLL_INTERVAL on `clock`, ask who is on
// the microphone, update, tell the page.
void watch_pass(WatchState& state, const platform::ShellHandle& shell,
                const platform::Clock& clock);

// The watcher thread's body: passes for ever.
[[noreturn]] void watch_loop(platform::ShellHandle shell, platform::Clock clock);

// Starts `watch_loop` on the system clock on a detached thread and returns.
void watch(const platform::ShellHandle& shell);

// Dispatches `zarvocall` with `detail` in the main window's page; nothing
// when there is no main window. A failure is ignored.
void tell(const platform::ShellHandle& shell, const platform::Json& detail);

}  // namespace calls
