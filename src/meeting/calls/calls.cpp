/*
 * Watches which applications hold the microphone and tells the main window's page when a call
 * starts or ends. watch starts a thread that runs watch_pass forever: it sleeps, maps the
 * microphone users to table ids, picks a known call application and feeds it to update. The
 * WatchState held by that thread tracks the current call, whether its start was told and since
 * when it has been absent. tell dispatches the result to the page as a 'zarvocall' event.
 */
#include "meeting/calls/calls.h"

#include <unistd.h>

#include <chrono>

#include "platform/log.h"
#include "platform/mic_users.h"
#include "platform/runtime.h"

namespace calls {

using platform::Instant;
using platform::Json;

namespace {

int64_t whole_seconds(platform::Duration d) {
  // Truncates, so 2.9 s counts as 2.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

Json detail(const std::string& app, const char* state) {
  return Json{{"app", app}, {"state", state}};
}

}  // namespace

std::vector<std::string> apps_on_mic(uint32_t own_pid) {
  std::vector<std::string> ids = platform::apps_on_mic(own_pid);
  for (std::string& id : ids) id = std::string(table_id(id));
  return ids;
}

std::optional<std::string> call_app_name(std::vector<std::string> ids) {
  // The first id in list order that is in CALL_APPS wins, whatever the table's order.
  for (std::string& id : ids) {
    for (const CallApp& app : CALL_APPS) {
      if (id == app.id) return std::string(app.name);
    }
  }
  return std::nullopt;
}

std::optional<Json> update(WatchState& state, const std::optional<std::string>& name, Instant now) {
  if (!state.current) {
    if (name) {
      state.current = WatchState::Call{*name, now, false};
      state.absent_since.reset();
    }
    return std::nullopt;
  }
  WatchState::Call& call = *state.current;
  if (!name) {
    // Absence is timed from the first poll without the call. A poll that finds it again clears
    // this.
    if (!state.absent_since) state.absent_since = now;
    if (whole_seconds(now - *state.absent_since) < ENDED_AFTER_S) return std::nullopt;
    std::optional<Json> told;
    // An ended call is told only after its start was, so a call shorter than STARTED_AFTER_S
    // produces neither event.
    if (call.told) told = detail(call.name, "ended");
    state.current.reset();
    state.absent_since.reset();
    return told;
  }
  if (*name != call.name) {
    // Another application took over: it starts its own count, and nothing
    // is told for either.
    state.current = WatchState::Call{*name, now, false};
    state.absent_since.reset();
    return std::nullopt;
  }
  state.absent_since.reset();
  // "started" is told once, after STARTED_AFTER_S whole seconds.
  if (call.told || whole_seconds(now - call.since) < STARTED_AFTER_S) return std::nullopt;
  call.told = true;
  return detail(call.name, "started");
}

void watch_pass(WatchState& state, const platform::ShellHandle& shell,
                const platform::Clock& clock) {
  // Sleeping first puts the first poll one interval after the thread starts.
  clock.sleep(POLL_INTERVAL);
  auto name = call_app_name(apps_on_mic(static_cast<uint32_t>(::getpid())));
  if (auto told = update(state, name, clock.now())) tell(shell, *told);
}

void watch_loop(platform::ShellHandle shell, platform::Clock clock) {
  WatchState state;
  for (;;) watch_pass(state, shell, clock);
}

void watch(const platform::ShellHandle& shell) {
  platform::spawn_thread([shell] { watch_loop(shell, platform::system_clock()); });
}

void tell(const platform::ShellHandle& shell, const Json& detail) {
  auto window = shell.window("main");
  if (!window) return;
  // Without a main window the event is dropped, not queued.
  window->view().run_page_script(
      "dispatchEvent(new CustomEvent('zarvocall',{detail:" + platform::write_json(detail) + "}))");
}

}  // namespace calls
