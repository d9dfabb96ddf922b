/*
 * Tests application setup, the zoom factor's storage and menu steps, and the window event handler
 * against the fake shell. setup_app must register deep links, build the main window, then
 * subscribe to and replay launch links in that order, leaving Ready, Helper, Recorder and Zoom
 * state behind, and fail if any of four required steps fails. The zoom factor lives in Zoom and is
 * written to "zoom-1" in the data directory as the shortest text that reads back exactly, then
 * parsed leniently. A close request during a recording prompts on the main thread, and a quit
 * waits for the recording's drain before it exits 0.
 */
#include "main/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "helper/helper.h"
#include "helper/site.h"
#include "main/menu.h"
#include "main/update.h"
#include "main/window.h"
#include "main/zoom.h"
#include "meeting/recorder.h"
#include "platform/channel.h"
#include "platform/fake/fake_shell.h"

using namespace platform;

namespace {

// The offline UpdateClient is managed before the step runs, so the update thread that setup starts
// finds it whatever the step changes in the fake's state.
ShellHandle shell_with(const std::function<void(fake::ShellState&)>& step = {}) {
  auto shell = fake::make_shell();
  // The update thread that setup starts stays off the network.
  UpdateClient offline;
  offline.check = []() -> Result<std::optional<Update>> { return error("offline"); };
  shell.manage(std::make_shared<UpdateClient>(offline));
  if (step) fake::with_shell(shell, step);
  return shell;
}

// Binary mode writes the text byte for byte, so cases like " 1.25\n" keep their space and newline
// for the parser to deal with.
void write_zoom(const ShellHandle& shell, const std::string& text) {
  std::ofstream(shell.data_dir().value() / "zoom-1", std::ios::binary) << text;
}

// Copies the fake's log out of with_shell so the comparison works on a snapshot.
std::vector<std::string> shell_log(const ShellHandle& shell) {
  std::vector<std::string> log;
  fake::with_shell(shell, [&](fake::ShellState& s) { log = s.log; });
  return log;
}

}  // namespace

// The launch link set before setup must reach the view, which shows that setup replays launch URLs
// only after the main window exists.
TEST(Setup, brings_up_states_menu_window_zoom_and_deep_links_in_order) {
  auto shell = shell_with([](fake::ShellState& s) {
    s.launch_urls = std::vector<Url>{*Url::parse("zarvo-email://signin#a")};
  });
  write_zoom(shell, " 1.25\n");
  ASSERT_TRUE(app::setup_app(shell).ok());

  // Registration comes first and the window second; only then are links subscribed to and
  // replayed, so each link has a main window to navigate.
  EXPECT_EQ(shell_log(shell),
            (std::vector<std::string>{"deep_link_add", "build_window main", "deep_link_subscribe",
                                      "deep_link_launch_urls"}));
  EXPECT_TRUE(shell.state<app::Ready>());
  // The helper key must be exactly 32 lowercase hex characters.
  EXPECT_THAT(shell.state<helper::Helper>()->key, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(shell.state<meeting::Recorder>()->recording());
  // The saved " 1.25\n" reads as 1.25: the white space around the number is ignored.
  EXPECT_EQ(shell.state<app::Zoom>()->factor.copy(), 1.25);

  auto main = shell.window("main");
  ASSERT_TRUE(main);
  fake::with_view(main->view(), [](fake::ViewState& v) {
    EXPECT_EQ(v.zooms, std::vector<double>{1.25});
    // The link the app was started with.
    EXPECT_EQ(v.navigations, std::vector<std::string>{helper::site() + "/signin?app#a"});
  });
  fake::with_window(*main, [](fake::WindowState& w) {
    ASSERT_TRUE(w.spec);
    // The window is built at /signin; the launch link's navigation to /signin?app#a shows up
    // separately among the view's navigations.
    EXPECT_EQ(w.spec->url.text(), helper::site() + "/signin");
    // 1372 x 876 fits 1920 x 1080: no resize, no centring.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"unminimize", "focus"}));
  });
  fake::with_shell(shell, [](fake::ShellState& s) {
    ASSERT_TRUE(s.app_menu);
    EXPECT_TRUE(s.deep_link_subscriber);
  });
}

TEST(Setup, reads_the_saved_zoom_and_falls_back_to_one) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1.0},
      {"", 1.0},
      {"abc", 1.0},
      {"3", 3.0},
      {" 1.25\n", 1.25},
      {"1.1", 1.1},
      {"0.5x", 1.0},
      {"\xff", 1.0},
      // Any Unicode white space around the number, the vertical tab and
      // U+0085 included.
      {"1.5\v", 1.5},
      {"\u0085\u00a01.5\u2029\u3000", 1.5},
      {"\u200b1.5", 1.0},
      // One sign at most, and only a decimal number.
      {"+1.5", 1.5},
      {"-06", -6.0},
      {"+-06", 1.0},
      {"--1", 1.0},
      {"+", 1.0},
      {".5", 0.5},
      {"2.", 2.0},
      {"1E+1", 10.0},
      {".", 1.0},
      {"1e", 1.0},
      {"0x10", 1.0},
      // Beyond the range of a double: infinity, or zero; no check of range.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"4e-320", 4e-320},
      {"inf", inf},
      {"-Infinity", -inf},
      {"NaN", nan},
      {"nan(1)", 1.0},
  };
  // NaN never equals itself, so the NaN row is checked with isnan; value_or labels the row that
  // has no file.
  for (const auto& [text, factor] : cases) {
    auto shell = shell_with();
    if (text) write_zoom(shell, *text);
    double got = app::read_zoom(shell.data_dir().value());
    if (std::isnan(factor))
      EXPECT_TRUE(std::isnan(got)) << *text;
    else
      EXPECT_EQ(got, factor) << text.value_or("(missing)");
  }
}

TEST(Setup, the_saved_zoom_is_the_shortest_text_that_reads_back) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},        {1.1, "1.1"},       {1.2000000000000002, "1.2000000000000002"},
      {0.5, "0.5"},      {2.0, "2"},         {0.5000000000000001, "0.5000000000000001"},
      {1e300, "1e+300"}, {4e-320, "4e-320"}, {-0.25, "-0.25"},
  };
  // 1.2000000000000002 needs all its digits to read back as the same double, while 1.0 prints as
  // "1" and 1e300 as "1e+300"; writing zoom_text's output and reading it back must give the
  // identical factor.
  for (const auto& [factor, text] : cases) {
    EXPECT_EQ(app::zoom_text(factor), text);
    auto shell = shell_with();
    write_zoom(shell, app::zoom_text(factor));
    EXPECT_EQ(app::read_zoom(shell.data_dir().value()), factor) << text;
  }
}

TEST(Setup, aborts_on_the_steps_that_must_succeed) {
  const std::function<void(fake::ShellState&)> failures[] = {
      [](fake::ShellState& s) { s.deep_link_add_fails = true; },
      [](fake::ShellState& s) { s.data_dir_fails = true; },
      [](fake::ShellState& s) { s.build_window_fails = true; },
      [](fake::ShellState& s) { s.launch_urls_fail = true; },
  };
  // Each of the four steps, failing on its own, makes setup_app return an error.
  for (const auto& fail : failures) {
    auto shell = shell_with(fail);
    EXPECT_FALSE(app::setup_app(shell).ok());
  }
  // A failed deep-link registration stops before anything else happens.
  auto shell = shell_with(failures[0]);
  (void)app::setup_app(shell);
  // After the registration failure neither the Ready state nor the main window exists.
  EXPECT_FALSE(shell.state<app::Ready>());
  EXPECT_FALSE(shell.window("main"));
}

TEST(Setup, fits_a_window_larger_than_the_work_area_and_centres_it) {
  struct Case {
    Size outer;
    std::optional<Size> area;
    std::optional<Size> inner_set;
  };
  // The expected inner size is the outer size clamped to the work area in each dimension. 1372x900
  // in 1440x875 is 25 too tall, so it becomes 1372x875 and is centred; an area 900 high leaves a
  // 900-high window alone; with no work area known nothing is resized.
  const Case cases[] = {
      {{1372, 900}, Size{1440, 875}, Size{1372, 875}},
      {{1372, 900}, Size{1440, 900}, std::nullopt},
      {{2000, 1200}, Size{1440, 875}, Size{1440, 875}},
      {{2000, 1200}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto shell = shell_with([&](fake::ShellState& s) {
      s.new_window_outer = c.outer;
      s.new_window_work_area = c.area;
    });
    ASSERT_TRUE(app::setup_app(shell).ok());
    fake::with_window(*shell.window("main"), [&](fake::WindowState& w) {
      EXPECT_EQ(w.inner_size_set, c.inner_set);
      auto expected = c.inner_set ? std::vector<std::string>{"set_inner_size", "center"}
                                  : std::vector<std::string>{};
      // With no launch link there is no unminimize or focus here, so the calls hold only the
      // resize and the centring.
      EXPECT_EQ(w.calls, expected);
    });
  }
}

TEST(Setup, asks_for_permissions_only_from_an_application_bundle) {
  // The decision rests on the executable's path alone; a stray byte inside "MacOS" is enough for
  // the path to be refused.
  EXPECT_TRUE(app::in_app_bundle("/Applications/Zarvo Email.app/Contents/MacOS/zarvo-email"));
  EXPECT_FALSE(app::in_app_bundle("/usr/bin/zarvo-email"));
  EXPECT_FALSE(app::in_app_bundle("/opt/x.app/Contents/Mac\xffOS/zarvo-email"));
}

TEST(Menu, adds_zoom_items_to_view_and_the_update_item_to_the_app_menu) {
  auto shell = shell_with();
  Menu menu = shell.default_menu().value();
  ASSERT_TRUE(app::extend_menu(menu).ok());
  // The default menu's first item is the app menu and its third is View; the update item must sit
  // second in the app menu, and the three zoom items last in View.
  const auto& app_items = *menu.items[0].submenu;
  ASSERT_GE(app_items.size(), 2u);
  EXPECT_EQ(app_items[1].id, "check-updates");
  EXPECT_EQ(app_items[1].text, "Check for Updates\u2026");
  const auto& view = *menu.items[2].submenu;
  std::vector<std::string> tail;
  for (size_t i = view.size() - 3; i < view.size(); ++i)
    tail.push_back(view[i].id + " " + view[i].text + " " + view[i].accelerator);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "zoom-in Zoom In CmdOrCtrl+=", "zoom-out Zoom Out CmdOrCtrl+-",
                      "zoom-reset Actual Size CmdOrCtrl+0"}));
  // A menu with only an Edit submenu has no View to extend, so extend_menu fails with a message
  // naming what it looked for.
  Menu no_view{{MenuItem{"", "Edit", "", true, std::vector<MenuItem>{}}}};
  EXPECT_EQ(app::extend_menu(no_view).error().message, "default View menu");
}

TEST(Menu, zoom_steps_follow_plain_double_arithmetic_and_are_saved) {
  auto shell = shell_with();
  fake::add_window(shell, "main");
  shell.manage(std::make_shared<app::Zoom>());
  auto saved = [&] {
    std::ifstream in(shell.data_dir().value() / "zoom-1");
    std::string t;
    std::getline(in, t);
    return t;
  };
  std::vector<std::string> ins;
  // Each step adds or subtracts 0.1 in plain double arithmetic, so the error builds up: 1.1 + 0.1
  // is 1.2000000000000002. Going up, the factor stops at 2, so the eleventh step saves "2" again.
  for (int i = 0; i < 11; ++i) {
    app::handle_menu_event(shell, "zoom-in");
    ins.push_back(saved());
  }
  EXPECT_EQ(ins, (std::vector<std::string>{"1.1", "1.2000000000000002", "1.3000000000000003",
                                           "1.4000000000000004", "1.5000000000000004",
                                           "1.6000000000000005", "1.7000000000000006",
                                           "1.8000000000000007", "1.9000000000000008", "2", "2"}));
  app::handle_menu_event(shell, "zoom-reset");
  EXPECT_EQ(saved(), "1");
  std::vector<std::string> outs;
  // Going down, 0.5000000000000001 - 0.1 falls below 0.5, so the sixth step clamps to 0.5.
  for (int i = 0; i < 6; ++i) {
    app::handle_menu_event(shell, "zoom-out");
    outs.push_back(saved());
  }
  EXPECT_EQ(outs, (std::vector<std::string>{"0.9", "0.8", "0.7000000000000001",
                                            "0.6000000000000001", "0.5000000000000001", "0.5"}));
  // Neither an unknown id nor the prefix "zoo" changes anything: the factor and the view's last
  // zoom stay 0.5.
  app::handle_menu_event(shell, "zoom-sideways");
  app::handle_menu_event(shell, "zoo");
  EXPECT_EQ(shell.state<app::Zoom>()->factor.copy(), 0.5);
  fake::with_view(shell.window("main")->view(),
                  [](fake::ViewState& v) { EXPECT_EQ(v.zooms.back(), 0.5); });
}

TEST(Menu, a_zoom_step_from_any_held_factor_is_stored_and_saved_with_or_without_the_window) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double held;
    const char* id;
    bool main_window;
    double factor;
    const char* saved;
  };
  // Zoom-in takes the smaller of the step and 2, and zoom-out the larger of the step and 0.5, so
  // NaN comes out as the bound. 3.0 - 0.1 is 2.9, which only the lower bound checks; 1e300 - 0.1
  // is still 1e300 as a double; 0.0 + 0.1 is 0.1, which only the upper bound checks.
  const Case cases[] = {
      {1.0, "zoom-in", false, 1.1, "1.1"},
      {1.0, "zoom-out", false, 0.9, "0.9"},
      {1.5, "zoom-reset", false, 1.0, "1"},
      // Not a number: min and max give the bound.
      {nan, "zoom-in", true, 2.0, "2"},
      {nan, "zoom-out", true, 0.5, "0.5"},
      {nan, "zoom-in", false, 2.0, "2"},
      // A factor read from the file is taken as it is; the bound applies
      // only on the side it limits.
      {3.0, "zoom-out", true, 2.9, "2.9"},
      {1e300, "zoom-out", true, 1e300, "1e+300"},
      {inf, "zoom-in", true, 2.0, "2"},
      {0.0, "zoom-in", true, 0.1, "0.1"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.id) + " from " + std::to_string(c.held) +
                        (c.main_window ? "" : " without the window");
    auto shell = shell_with();
    auto zoom = std::make_shared<app::Zoom>();
    // The held factor is set through with and read through copy, the same way the handler reaches
    // it.
    zoom->factor.with([&](double& f) { f = c.held; });
    shell.manage(zoom);
    std::optional<PageWindow> main;
    if (c.main_window) main = fake::add_window(shell, "main");
    app::handle_menu_event(shell, c.id);
    EXPECT_EQ(zoom->factor.copy(), c.factor) << label;
    std::ifstream in(shell.data_dir().value() / "zoom-1", std::ios::binary);
    // The whole file is compared, so the saved text must be exactly zoom_text's output, with no
    // newline after it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved) << label;
    // The view gets one zoom, the new factor, and only when the main window exists; without it the
    // factor is still stored and saved.
    if (main)
      fake::with_view(main->view(), [&](fake::ViewState& v) {
        EXPECT_EQ(v.zooms, std::vector<double>{c.factor}) << label;
      });
  }
}

TEST(WindowEvents, each_event_places_the_buttons_and_reads_the_permission_as_its_row_says) {
  auto shell = shell_with();
  auto main = fake::add_window(shell, "main");
  // The handler acts on the main window whichever window the event is for.
  auto other = fake::add_window(shell, "other");
  struct Case {
    WindowEventKind kind;
    const char* name;
    bool places;
    bool reads_permission;
  };
  const Case cases[] = {
      {WindowEventKind::resized, "resized", true, false},
      {WindowEventKind::scale_factor_changed, "scale factor changed", true, false},
      {WindowEventKind::theme_changed, "theme changed", true, false},
      {WindowEventKind::focus_gained, "focus gained", true, true},
      {WindowEventKind::focus_lost, "focus lost", true, false},
      // Every focus gain, not only the first.
      {WindowEventKind::focus_gained, "focus gained again", true, true},
      {WindowEventKind::moved, "moved", false, false},
      {WindowEventKind::destroyed, "destroyed", false, false},
      {WindowEventKind::drag_drop, "drag and drop", false, false},
  };
  for (const auto& c : cases) {
    // Resetting main's buttons to the system ones before each event means any difference
    // afterwards was made by that event.
    fake::with_window(main, [](fake::WindowState& w) { w.buttons = fake::SYSTEM_BUTTONS; });
    size_t scripts_before = fake::scripts(main.view()).size();
    WindowEvent event{c.kind};
    // The event is for "other", yet every expectation below is about main.
    app::handle_window_event(shell, other, event);
    fake::with_window(main, [&](fake::WindowState& w) {
      EXPECT_EQ(w.buttons != fake::SYSTEM_BUTTONS, c.places) << c.name;
    });
    // A read (ask = false) answers at once with the stored state; a request
    // would first ask the user on the main thread.
    auto scripts = fake::scripts(main.view());
    // Only the scripts added by this event are compared.
    std::vector<std::string> told(scripts.begin() + static_cast<long>(scripts_before),
                                  scripts.end());
    EXPECT_EQ(told, c.reads_permission
                        ? std::vector<std::string>{"window.zarvoNotify&&zarvoNotify('default')"}
                        : std::vector<std::string>{})
        << c.name;
    // No event kind here queues main-thread work or prevents the window from closing.
    EXPECT_EQ(fake::run_main_tasks(shell), 0u) << c.name;
    EXPECT_FALSE(event.prevent_close) << c.name;
  }
  // The other window keeps its system buttons and gets no scripts.
  EXPECT_TRUE(fake::scripts(other.view()).empty());
  fake::with_window(other,
                    [](fake::WindowState& w) { EXPECT_EQ(w.buttons, fake::SYSTEM_BUTTONS); });
}

TEST(WindowEvents, a_close_request_during_a_recording_asks_first) {
  auto shell = shell_with();
  ASSERT_TRUE(app::setup_app(shell).ok());
  auto main = *shell.window("main");

  WindowEvent idle{WindowEventKind::close_requested};
  // With nothing recording, a close request goes through and queues no prompt.
  app::handle_window_event(shell, main, idle);
  EXPECT_FALSE(idle.prevent_close);
  EXPECT_EQ(fake::run_main_tasks(shell), 0u);

  auto recorder = shell.state<meeting::Recorder>();
  recorder->live.with([](std::optional<meeting::Live>& l) {
    l = meeting::Live{meeting::CmdSender(nullptr), std::string(36, '0'), {}};
  });
  // "Keep recording" leaves window and recording alone; the next close asks
  // again.
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON + 1; });
  // Each close is prevented and queues exactly one dialog, which the fake answers with
  // alert_answer; nothing exits and the recording goes on.
  for (size_t asked = 1; asked <= 2; ++asked) {
    WindowEvent busy{WindowEventKind::close_requested};
    app::handle_window_event(shell, main, busy);
    EXPECT_TRUE(busy.prevent_close);
    EXPECT_EQ(fake::run_main_tasks(shell), 1u);
    fake::with_shell(shell, [&](fake::ShellState& s) {
      ASSERT_EQ(s.alerts.size(), asked);
      EXPECT_EQ(s.alerts.back().title, "A meeting is recording");
      EXPECT_EQ(s.alerts.back().message,
                "Stop and save it before you quit? Its notes are written from what was recorded.");
      EXPECT_EQ(alert_button_texts(s.alerts.back()),
                (std::vector<std::string>{"Stop and quit", "Keep recording"}));
      EXPECT_TRUE(s.exits.empty());
    });
    EXPECT_TRUE(recorder->recording());
  }

  // "Stop and quit" runs the quit on a thread of its own, which exits 0,
  // here after the recording had already ended by itself: nothing to post.
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON; });
  WindowEvent last{WindowEventKind::close_requested};
  app::handle_window_event(shell, main, last);
  EXPECT_TRUE(last.prevent_close);
  (void)recorder->take();
  // take() runs after the close has queued its dialog, so the recording is gone by the time the
  // answer is acted on.
  EXPECT_EQ(fake::run_main_tasks(shell), 1u);
  std::vector<int> exits;
  // The quit runs on its own thread, so the test polls for the exit, at most 500 times 10 ms.
  for (int i = 0; i < 500 && exits.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake::with_shell(shell, [&](fake::ShellState& s) { exits = s.exits; });
  }
  EXPECT_EQ(exits, std::vector<int>{0});
}

namespace {

// A recording whose thread, once told to stop, holds its "drain" until the
// test lets it end; what happens is logged in order.
struct DrainingRecording {
  // The mutex guards log and drained; changed wakes whoever waits on either.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  bool drained = false;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
    changed.notify_all();
  }
  // Returns false if the line has not been logged within 10 seconds.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return std::find(log.begin(), log.end(), line) != log.end(); });
  }
  void end_drain() {
    std::lock_guard lock(mutex);
    drained = true;
    changed.notify_all();
  }
  // The thread blocks on the first command and logs "stop" for a Stop, or "closed" for an error or
  // any other command, then waits until end_drain before logging "drained". The returned Live
  // holds the sender and the thread.
  meeting::Live start(const std::string& id) {
    auto [tx, rx] = channel<meeting::Command>();
    std::thread thread([this, rx = std::move(rx)]() mutable {
      auto got = rx.recv();
      note(got.ok() && got.value->what == meeting::Cmd::Stop ? "stop" : "closed");
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return drained; });
      log.push_back("drained");
    });
    return meeting::Live{std::move(tx), id, meeting::RecordingThread(std::move(thread))};
  }
};

std::vector<int> exits_of(const ShellHandle& shell) {
  std::vector<int> exits;
  fake::with_shell(shell, [&](fake::ShellState& s) { exits = s.exits; });
  return exits;
}

// Runs the oldest task queued for the main thread; false when none is.
bool run_one_main_task(const ShellHandle& shell) {
  // The task is taken out of the queue inside with_shell and run only after that call returns.
  std::function<void()> work;
  fake::with_shell(shell, [&](fake::ShellState& s) {
    if (s.main_queue.empty()) return;
    work = std::move(s.main_queue.front());
    s.main_queue.pop_front();
  });
  if (work) work();
  return bool(work);
}

}  // namespace

// The page stopped its recording, which still sends its last pieces: a
// close then quits once they are sent, without asking, and no sooner.
TEST(WindowEvents, a_close_during_a_page_stops_drain_quits_once_it_is_over) {
  auto shell = shell_with();
  ASSERT_TRUE(app::setup_app(shell).ok());
  auto main = *shell.window("main");
  auto recorder = shell.state<meeting::Recorder>();
  // A no-op post_end, so nothing is posted when the taken recording ends.
  recorder->post_end = [](const std::string&, const std::string&) {};
  recorder->live.with([](std::optional<meeting::Live>& l) {
    l = meeting::Live{meeting::CmdSender(nullptr), std::string(36, '0'), {}};
  });
  // While the returned Taken is held, the drain counts as still in progress.
  std::optional<meeting::Taken> draining = recorder->take();  // as meeting_stop does
  ASSERT_TRUE(draining);

  // Both closes are prevented without a prompt, and the window shows the busy message only once.
  for (int i = 0; i < 2; ++i) {
    WindowEvent close{WindowEventKind::close_requested};
    app::handle_window_event(shell, main, close);
    EXPECT_TRUE(close.prevent_close);
  }
  EXPECT_EQ(fake::run_main_tasks(shell), 0u);  // no prompt
  fake::with_window(main, [](fake::WindowState& w) {
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "show_busy Quitting\u2026"), 1);
  });
  // 200 ms with the Taken still held must pass without an exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(exits_of(shell).empty());

  draining.reset();  // the last pieces are sent
  std::vector<int> exits;
  // Polls up to 1000 times 10 ms for the quit thread's exit.
  for (int i = 0; i < 1000 && exits.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exits = exits_of(shell);
  }
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(WindowEvents, after_stop_and_quit_nothing_ends_the_app_before_the_drain) {
  auto shell = shell_with();
  ASSERT_TRUE(app::setup_app(shell).ok());
  auto main = *shell.window("main");
  auto recorder = shell.state<meeting::Recorder>();
  DrainingRecording recording;
  // Records how many exits had happened each time post_end ran.
  std::vector<size_t> exits_at_end;
  recorder->post_end = [&](const std::string&, const std::string& id) {
    exits_at_end.push_back(exits_of(shell).size());
    recording.note("end " + id);
  };
  const std::string id(36, 'a');
  recorder->live.with([&](std::optional<meeting::Live>& l) { l = recording.start(id); });

  // Two close requests before the first prompt shows: two prompts, both
  // answered "Stop and quit".
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON; });
  for (int i = 0; i < 2; ++i) {
    WindowEvent close{WindowEventKind::close_requested};
    app::handle_window_event(shell, main, close);
    EXPECT_TRUE(close.prevent_close);
  }
  // Runs only the first prompt; its "Stop and quit" makes the quit thread send Stop, which the
  // recording thread logs.
  ASSERT_TRUE(run_one_main_task(shell));
  ASSERT_TRUE(recording.wait_for("stop"));
  // The quit thread waits for the drain; the window says the app is quitting.
  fake::with_window(main, [](fake::WindowState& w) {
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "show_busy Quitting\u2026"), 1);
  });

  // The second prompt's answer, and closes from any source meanwhile (the
  // window, Ctrl+Q, the menu's Quit: all are close requests), neither end
  // the app nor ask again.
  ASSERT_TRUE(run_one_main_task(shell));
  for (int i = 0; i < 2; ++i) {
    WindowEvent close{WindowEventKind::close_requested};
    app::handle_window_event(shell, main, close);
    EXPECT_TRUE(close.prevent_close);
  }
  // The later closes queue no prompt, so only the two earlier dialogs were ever shown.
  EXPECT_EQ(fake::run_main_tasks(shell), 0u);
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_EQ(s.alerts.size(), 2u); });
  // A second quit thread would have found nothing to stop and exited at
  // once; give it the time it would need.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(exits_of(shell).empty());

  // The drain ends: "end" goes out, then the one exit.
  recording.end_drain();
  std::vector<int> exits;
  for (int i = 0; i < 1000 && exits.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exits = exits_of(shell);
  }
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_TRUE(recording.wait_for("end " + id));
  {
    std::lock_guard lock(recording.mutex);
    // The end is posted only after the drain, and after the stop.
    EXPECT_EQ(recording.log, (std::vector<std::string>{"stop", "drained", "end " + id}));
  }
  // post_end ran once, before any exit had happened.
  EXPECT_EQ(exits_at_end, std::vector<size_t>{0});
}
