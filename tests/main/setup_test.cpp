#include "main/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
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

ShellHandle shell_with(const std::function<void(fake::ShellState&)>& step = {}) {
  auto shell = fake::make_shell();
  // The update thread that setup starts stays off the network.
  UpdateClient offline;
  offline.check = []() -> Result<std::optional<Update>> { return error("offline"); };
  shell.manage(std::make_shared<UpdateClient>(offline));
  if (step) fake::with_shell(shell, step);
  return shell;
}

void write_zoom(const ShellHandle& shell, const std::string& text) {
  std::ofstream(shell.data_dir().value() / "zoom-1", std::ios::binary) << text;
}

std::vector<std::string> shell_log(const ShellHandle& shell) {
  std::vector<std::string> log;
  fake::with_shell(shell, [&](fake::ShellState& s) { log = s.log; });
  return log;
}

}  // namespace

TEST(Setup, brings_up_states_menu_window_zoom_and_deep_links_in_order) {
  auto shell = shell_with([](fake::ShellState& s) {
    s.launch_urls = std::vector<Url>{*Url::parse("zarvo-email://signin#a")};
  });
  write_zoom(shell, " 1.25\n");
  ASSERT_TRUE(app::setup_app(shell).ok());

  EXPECT_EQ(shell_log(shell),
            (std::vector<std::string>{"deep_link_add", "build_window main", "deep_link_subscribe",
                                      "deep_link_launch_urls"}));
  EXPECT_TRUE(shell.state<app::Ready>());
  EXPECT_THAT(shell.state<helper::Helper>()->key, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(shell.state<meeting::Recorder>()->recording());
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
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1.0}, {"", 1.0},     {"abc", 1.0},    {"3", 3.0},
      {" 1.25\n", 1.25},   {"1.1", 1.1},  {"0.5x", 1.0},   {"\xff", 1.0},
  };
  for (const auto& [text, factor] : cases) {
    auto shell = shell_with();
    if (text) write_zoom(shell, *text);
    EXPECT_EQ(app::read_zoom(shell.data_dir().value()), factor) << text.value_or("(missing)");
  }
}

TEST(Setup, aborts_on_the_steps_that_must_succeed) {
  const std::function<void(fake::ShellState&)> failures[] = {
      [](fake::ShellState& s) { s.deep_link_add_fails = true; },
      [](fake::ShellState& s) { s.data_dir_fails = true; },
      [](fake::ShellState& s) { s.build_window_fails = true; },
      [](fake::ShellState& s) { s.launch_urls_fail = true; },
  };
  for (const auto& fail : failures) {
    auto shell = shell_with(fail);
    EXPECT_FALSE(app::setup_app(shell).ok());
  }
  // A failed deep-link registration stops before anything else happens.
  auto shell = shell_with(failures[0]);
  (void)app::setup_app(shell);
  EXPECT_FALSE(shell.state<app::Ready>());
  EXPECT_FALSE(shell.window("main"));
}

TEST(Setup, fits_a_window_larger_than_the_work_area_and_centres_it) {
  struct Case {
    Size outer;
    std::optional<Size> area;
    std::optional<Size> inner_set;
  };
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
      EXPECT_EQ(w.calls, expected);
    });
  }
}

TEST(Setup, asks_for_permissions_only_from_an_application_bundle) {
  EXPECT_TRUE(app::in_app_bundle("/Applications/Zarvo Email.app/Contents/MacOS/zarvo-email"));
  EXPECT_FALSE(app::in_app_bundle("/usr/bin/zarvo-email"));
  EXPECT_FALSE(app::in_app_bundle("/opt/x.app/Contents/Mac\xffOS/zarvo-email"));
}

TEST(Menu, adds_zoom_items_to_view_and_the_update_item_to_the_app_menu) {
  auto shell = shell_with();
  Menu menu = shell.default_menu().value();
  ASSERT_TRUE(app::extend_menu(menu).ok());
  const auto& app_items = *menu.items[0].submenu;
  ASSERT_GE(app_items.size(), 2u);
  EXPECT_EQ(app_items[1].id, "check-updates");
  EXPECT_EQ(app_items[1].text, "Check for Updates\u2026");
  const auto& view = *menu.items[2].submenu;
  std::vector<std::string> tail;
  for (size_t i = view.size() - 3; i < view.size(); ++i)
    tail.push_back(view[i].id + " " + view[i].text + " " + view[i].accelerator);
  EXPECT_EQ(tail, (std::vector<std::string>{"zoom-in Zoom In CmdOrCtrl+=",
                                            "zoom-out Zoom Out CmdOrCtrl+-",
                                            "zoom-reset Actual Size CmdOrCtrl+0"}));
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
  for (int i = 0; i < 11; ++i) {
    app::handle_menu_event(shell, "zoom-in");
    ins.push_back(saved());
  }
  EXPECT_EQ(ins, (std::vector<std::string>{"1.1", "1.2000000000000002", "1.3000000000000003",
                                           "1.4000000000000004", "1.5000000000000004",
                                           "1.6000000000000005", "1.7000000000000006",
                                           "1.8000000000000007", "1.9000000000000008", "2",
                                           "2"}));
  app::handle_menu_event(shell, "zoom-reset");
  EXPECT_EQ(saved(), "1");
  std::vector<std::string> outs;
  for (int i = 0; i < 6; ++i) {
    app::handle_menu_event(shell, "zoom-out");
    outs.push_back(saved());
  }
  EXPECT_EQ(outs, (std::vector<std::string>{"0.9", "0.8", "0.7000000000000001",
                                            "0.6000000000000001", "0.5000000000000001", "0.5"}));
  app::handle_menu_event(shell, "zoom-sideways");
  app::handle_menu_event(shell, "zoo");
  EXPECT_EQ(shell.state<app::Zoom>()->factor.copy(), 0.5);
  fake::with_view(shell.window("main")->view(),
                  [](fake::ViewState& v) { EXPECT_EQ(v.zooms.back(), 0.5); });
}

TEST(WindowEvents, a_close_request_during_a_recording_asks_first) {
  auto shell = shell_with();
  ASSERT_TRUE(app::setup_app(shell).ok());
  auto main = *shell.window("main");

  WindowEvent idle{WindowEventKind::close_requested};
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
  EXPECT_EQ(fake::run_main_tasks(shell), 1u);
  std::vector<int> exits;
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
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  bool drained = false;

  void note(std::string line) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
    changed.notify_all();
  }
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
  meeting::Live start(const std::string& id) {
    auto [tx, rx] = channel<meeting::Cmd>();
    std::thread thread([this, rx = std::move(rx)]() mutable {
      auto got = rx.recv();
      note(got.ok() && *got.value == meeting::Cmd::Stop ? "stop" : "closed");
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

TEST(WindowEvents, after_stop_and_quit_nothing_ends_the_app_before_the_drain) {
  auto shell = shell_with();
  ASSERT_TRUE(app::setup_app(shell).ok());
  auto main = *shell.window("main");
  auto recorder = shell.state<meeting::Recorder>();
  DrainingRecording recording;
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
    EXPECT_EQ(recording.log, (std::vector<std::string>{"stop", "drained", "end " + id}));
  }
  EXPECT_EQ(exits_at_end, std::vector<size_t>{0});
}
