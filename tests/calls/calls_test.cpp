/*
 * Tests the call watcher's rules for when a call starts and ends, its table of call applications,
 * and how events reach the page, using fake sound, shell and clock doubles. run performs one
 * calls::watch_pass per poll. Before each pass it sets the applications the fake microphone
 * reports, and afterwards it records any new script in the main window under that poll's number.
 * Each Sequence pairs a run of stretches with the exact map of events it must produce. Other tests
 * check the process id in the query, the 3-second wait, events lost without a main window,
 * identifier matching and the main-window-only dispatch.
 */
#include "meeting/calls/calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_shell.h"

using namespace platform;

namespace {

// What the sound server reports during a stretch of polls: `polls` polls in
// a row (3 s apart) see `apps` capturing the microphone.
struct Stretch {
  // Number of consecutive polls that report the same applications.
  int polls;
  std::vector<std::string> apps;
};

struct Sequence {
  const char* behaviour;
  std::vector<Stretch> stretches;
  // Poll number (1 = the first poll, 3 s after the start) → detail told then.
  std::map<int, std::string> told;
};

// The events a sequence produces, by poll number, through the real watcher
// pass, the fake clock, the microphone double and the shell double.
std::map<int, std::string> run(const Sequence& sequence) {
  fake::reset_audio();
  auto shell = fake::make_shell();
  auto window = fake::add_window(shell, "main");
  FakeClock clock;
  calls::WatchState state;
  std::map<int, std::string> told;
  int poll = 0;
  for (const Stretch& stretch : sequence.stretches) {
    for (int i = 0; i < stretch.polls; ++i) {
      fake::with_audio([&](fake::AudioState& s) { s.apps_on_mic = stretch.apps; });
      // Counting scripts before the pass shows whether this pass dispatched one.
      size_t before = fake::scripts(window.view()).size();
      calls::watch_pass(state, shell, clock.clock());
      ++poll;
      auto scripts = fake::scripts(window.view());
      // Only the newest script is recorded; the check below ensures there is at most one per pass.
      if (scripts.size() > before) told[poll] = scripts.back();
      EXPECT_LE(scripts.size(), before + 1);
    }
  }
  return told;
}

std::string event(const char* app, const char* state) {
  // The exact script tell is expected to run in the main window, with app before state in the
  // detail.
  return std::string("dispatchEvent(new CustomEvent('zarvocall',{detail:{\"app\":\"") + app +
         "\",\"state\":\"" + state + "\"}}))";
}

}  // namespace

// Polls are 3 s apart: poll n looks at t = 3n s.
TEST(CallWatcher, follows_the_started_and_ended_rules) {
  // Worked trace (poll n at t = 3n s): zoom is first seen at poll 1 (t=3), so it starts at poll 6
  // (t=18). In the second case zoom is first missing at poll 8 (t=24) and ends at poll 18 (t=54).
  // In the gap case it is missing from t=24 and back at t=45, under 30 s, so nothing ends. For
  // Teams, the first sighting at poll 8 (t=24) gives a start at poll 13, and the first empty poll,
  // 15 (t=45), gives an end at poll 25.
  const std::vector<Sequence> sequences = {
      {"started at the first poll 15 s after the first sighting, once",
       {{12, {"zoom"}}},
       {{6, event("Zoom", "started")}}},
      {"ended at the first poll 30 s after the first poll without it",
       {{7, {"zoom"}}, {12, {}}},
       {{6, event("Zoom", "started")}, {18, event("Zoom", "ended")}}},
      {"a 20-s gap changes nothing",
       {{7, {"zoom"}}, {7, {}}, {12, {"zoom"}}, {9, {}}},
       {{6, event("Zoom", "started")}}},
      {"a gap before the start keeps the first sighting",
       {{2, {"zoom"}}, {7, {}}, {2, {"zoom"}}},
       {{10, event("Zoom", "started")}}},
      {"under 15 s: nothing, and forgotten 30 s later",
       {{4, {"zoom"}}, {11, {}}, {6, {"zoom"}}},
       {{21, event("Zoom", "started")}}},
      {"Zoom then Teams: no end for Zoom, Teams counts afresh",
       {{7, {"zoom"}}, {7, {"teams-for-linux"}}, {11, {}}},
       {{6, event("Zoom", "started")},
        {13, event("Teams", "started")},
        {25, event("Teams", "ended")}}},
      {"two browsers in turn are one call",
       {{4, {"firefox-esr"}}, {6, {"chrome"}}, {11, {}}},
       {{6, event("your browser", "started")}, {21, event("your browser", "ended")}}},
      {"unknown applications are no call", {{10, {"parec", "arecord"}}}, {}},
      {"the first known application in the server's order wins",
       {{6, {"parec", "slack", "zoom"}}},
       {{6, event("Slack", "started")}}},
  };
  for (const Sequence& sequence : sequences) {
    // The behaviour text names the failing sequence.
    EXPECT_EQ(run(sequence), sequence.told) << sequence.behaviour;
  }
}

TEST(CallWatcher, asks_about_other_processes_than_itself) {
  fake::reset_audio();
  auto shell = fake::make_shell();
  FakeClock clock;
  calls::WatchState state;
  calls::watch_pass(state, shell, clock.clock());
  fake::with_audio(
      [](fake::AudioState& s) { EXPECT_EQ(s.apps_query_pid, static_cast<uint32_t>(::getpid())); });
}

TEST(CallWatcher, a_pass_waits_three_seconds_before_it_looks) {
  fake::reset_audio();
  auto shell = fake::make_shell();
  FakeClock clock;
  auto start = clock.now();
  calls::WatchState state;
  calls::watch_pass(state, shell, clock.clock());
  // One pass advances the fake clock by exactly 3 s.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(3));
}

TEST(CallWatcher, without_a_main_window_the_event_is_lost_and_not_repeated) {
  fake::reset_audio();
  auto shell = fake::make_shell();
  FakeClock clock;
  calls::WatchState state;
  fake::with_audio([](fake::AudioState& s) { s.apps_on_mic = {"zoom"}; });
  // Six passes reach t=18 s, when the start is due, but no main window exists.
  for (int i = 0; i < 6; ++i) calls::watch_pass(state, shell, clock.clock());
  ASSERT_TRUE(state.current);
  // The event counts as told even though no window received it, so the later passes with a main
  // window stay silent.
  EXPECT_TRUE(state.current->told);
  auto window = fake::add_window(shell, "main");
  for (int i = 0; i < 4; ++i) calls::watch_pass(state, shell, clock.clock());
  EXPECT_TRUE(fake::scripts(window.view()).empty());
}

// Matching is exact and case-sensitive. With several identifiers, the first known one in the list
// decides: Safari before Zoom gives "your browser".
TEST(CallApps, names_only_exact_identifiers_of_the_table) {
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"us.zoom.xos"}, "Zoom"},
      {{"com.microsoft.teams2"}, "Teams"},
      {{"com.microsoft.teams"}, "Teams"},
      {{"Cisco-Systems.Spark"}, "Webex"},
      {{"desktop.WhatsApp"}, "WhatsApp"},
      {{"com.brave.Browser"}, "your browser"},
      {{"US.ZOOM.XOS"}, std::nullopt},
      {{"us.zoom.xos2"}, std::nullopt},
      {{"xus.zoom.xos"}, std::nullopt},
      {{"com.apple.Safari", "us.zoom.xos"}, "your browser"},
      {{"unknown", "com.hnc.Discord"}, "Discord"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calls::call_app_name(c.ids), c.name) << (c.ids.empty() ? "" : c.ids[0]);
  }
}

TEST(CallApps, the_table_holds_sixteen_rows_and_eight_names) {
  std::set<std::string_view> names;
  for (const auto& app : calls::CALL_APPS) names.insert(app.name);
  // 16 rows map onto only eight names, so several identifiers share a name.
  EXPECT_EQ(calls::CALL_APPS.size(), 16u);
  EXPECT_EQ(names, (std::set<std::string_view>{"Zoom", "Teams", "FaceTime", "Slack", "Webex",
                                               "Discord", "WhatsApp", "your browser"}));
}

TEST(CallApps, linux_applications_map_onto_table_identifiers) {
  struct Case {
    const char* linux_id;
    const char* name;  // null: not a call application
  };
  const std::vector<Case> cases = {
      {"zoom", "Zoom"},
      {"us.zoom.Zoom", "Zoom"},
      {"teams-for-linux", "Teams"},
      {"slack", "Slack"},
      {"CiscoCollabHost", "Webex"},
      {"Discord", "Discord"},
      {"com.discordapp.Discord", "Discord"},
      {"whatsapp-for-linux", "WhatsApp"},
      {"chrome", "your browser"},
      {"chromium", "your browser"},
      {"firefox-esr", "your browser"},
      {"org.mozilla.firefox", "your browser"},
      {"msedge", "your browser"},
      {"brave", "your browser"},
      {"ZOOM", nullptr},
      {"parec", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // table_id turns a Linux application name into a table identifier, which call_app_name then
    // names. "ZOOM", "parec" and "" name nothing.
    auto name = calls::call_app_name({std::string(calls::table_id(c.linux_id))});
    if (c.name) {
      EXPECT_EQ(name, std::optional<std::string>(c.name)) << c.linux_id;
    } else {
      EXPECT_EQ(name, std::nullopt) << c.linux_id;
    }
  }
}

TEST(CallTell, dispatches_zarvocall_in_the_main_window_only) {
  auto shell = fake::make_shell();
  auto other = fake::add_window(shell, "other");
  calls::tell(shell, Json{{"state", "started"}, {"app", "Zoom"}});
  // With no main window, tell dispatches nothing, and no other window gets the event.
  EXPECT_TRUE(fake::scripts(other.view()).empty());
  auto main = fake::add_window(shell, "main");
  calls::tell(shell, Json{{"state", "started"}, {"app", "Zoom"}});
  EXPECT_EQ(fake::scripts(main.view()), std::vector<std::string>{event("Zoom", "started")});
  EXPECT_TRUE(fake::scripts(other.view()).empty());
}
