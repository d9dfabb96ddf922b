#include "main/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "main/commands.h"
#include "main/menu.h"
#include "main/navigation.h"
#include "main/setup.h"
#include "meeting/commands.h"
#include "meeting/recorder.h"
#include "platform/fake/fake_shell.h"

using namespace platform;

namespace {

const std::string FAILED = app::UPDATE_FAILED_SCRIPT;
std::string progress(const char* done) {
  return std::string("window.zarvoUpdate={version:\"1.4.0\",done:") + done +
         "};dispatchEvent(new Event('zarvoupdate'))";
}

// The update component's double: answers and counts.
struct Updates {
  Result<std::optional<Update>> check_answer =
      std::optional<Update>(Update{"1.4.0", "", "", "https://x/a.tar.gz", "sig"});
  std::vector<uint64_t> chunks{400, 600};
  std::optional<uint64_t> total = 1000;
  bool download_fails = false, install_fails = false;
  std::function<void()> during_check;
  std::atomic<int> checks{0}, downloads{0}, installs{0};

  UpdateClient client() {
    UpdateClient c;
    c.check = [this]() -> Result<std::optional<Update>> {
      ++checks;
      if (during_check) during_check();
      return check_answer;
    };
    c.download = [this](const Update&, const UpdateChunk& chunk,
                        const UpdateFinish& finish) -> Result<Bytes> {
      ++downloads;
      for (auto n : chunks) chunk(n, total);
      finish();
      if (download_fails) return error("broken stream");
      return Bytes(16, 1);
    };
    c.install = [this](const Update&, Bytes) -> Status {
      ++installs;
      if (install_fails) return error("read-only");
      return {};
    };
    return c;
  }
};

struct UpdateRun : ::testing::Test {
  Updates updates;
  ShellHandle shell = fake::make_shell();
  std::shared_ptr<app::Ready> ready = std::make_shared<app::Ready>();
  PageWindow main = fake::add_window(shell, "main");

  void SetUp() override {
    shell.manage(ready);
    fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON + 1; });
  }
  void run(bool manual) {
    shell.manage(std::make_shared<UpdateClient>(updates.client()));
    app::update(shell, manual);
  }
  std::vector<std::string> page() const { return fake::scripts(main.view()); }
  // The alerts shown, after the main thread has run: "title|message|buttons".
  std::vector<std::string> alerts() {
    fake::run_main_tasks(shell);
    std::vector<std::string> out;
    fake::with_shell(shell, [&](fake::ShellState& s) {
      for (const auto& a : s.alerts) {
        std::string line = a.title + "|" + a.message;
        for (const auto& b : alert_button_texts(a)) line += "|" + b;
        out.push_back(line);
      }
    });
    return out;
  }
  std::optional<app::UpdateStatus> status() const { return ready->status.copy(); }
};

const std::string PROMPT =
    "Update ready|Version 1.4.0 is ready. Restart Zarvo Email to use it.|Restart|Later";

}  // namespace

TEST_F(UpdateRun, a_check_that_finds_nothing_or_fails_touches_neither_state_nor_page) {
  struct Case {
    const char* name;
    Result<std::optional<Update>> answer;
    const char* message;
  };
  const Case cases[] = {
      {"no newer version", std::optional<Update>{},
       "Zarvo Email|You have the newest version, 0.1.32.|OK"},
      {"a failed check", error("no manifest"),
       "Zarvo Email|Couldn't check for updates. Try again in a moment.|OK"},
  };
  for (const auto& c : cases) {
    for (bool manual : {true, false}) {
      fake::with_shell(shell, [](fake::ShellState& s) { s.alerts.clear(); });
      updates.check_answer = c.answer;
      run(manual);
      EXPECT_EQ(alerts(), manual ? std::vector<std::string>{c.message} : std::vector<std::string>{})
          << c.name;
      EXPECT_TRUE(page().empty()) << c.name;
      EXPECT_FALSE(status()) << c.name;
      EXPECT_EQ(updates.downloads, 0) << c.name;
    }
  }
}

TEST_F(UpdateRun, a_manual_run_shows_rising_hundredths_installs_and_prompts) {
  updates.chunks = {5, 5, 3, 7, 300, 0, 600, 80};
  run(true);
  EXPECT_EQ(page(), (std::vector<std::string>{progress("0"), progress("0.01"), progress("0.02"),
                                              progress("0.32"), progress("0.92"), progress("0.99"),
                                              progress("1")}));
  EXPECT_EQ(alerts(),
            (std::vector<std::string>{
                "Zarvo Email|Version 1.4.0 is available. It's downloading now.|OK", PROMPT}));
  ASSERT_TRUE(status());
  EXPECT_EQ(status()->done, 1);
  EXPECT_EQ(updates.installs, 1);
}

TEST_F(UpdateRun, a_silent_run_installs_without_a_word) {
  run(false);
  EXPECT_EQ(page(), (std::vector<std::string>{progress("0"), progress("0.4"), progress("0.99"),
                                              progress("1")}));
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(status()->done, 1);
}

TEST_F(UpdateRun, progress_follows_the_total_length_rule) {
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<uint64_t> chunks;
    std::vector<std::string> page;
  };
  const Case cases[] = {
      {"no Content-Length", std::nullopt, {100, 200, 300}, {progress("0"), progress("1")}},
      {"a Content-Length of 0", 0, {100, 200}, {progress("0"), progress("0.99"), progress("1")}},
      {"a Content-Length smaller than the body",
       100,
       {60, 60, 60},
       {progress("0"), progress("0.6"), progress("0.99"), progress("1")}},
      {"chunks too small to count",
       100000,
       {999, 1, 500},
       {progress("0"), progress("0.01"), progress("1")}},
  };
  for (const auto& c : cases) {
    ready->status.with([](auto& s) { s.reset(); });
    fake::with_view(main.view(), [](fake::ViewState& v) { v.scripts.clear(); });
    updates.total = c.total;
    updates.chunks = c.chunks;
    run(false);
    EXPECT_EQ(page(), c.page) << c.name;
  }
}

TEST_F(UpdateRun, a_failed_download_or_install_empties_the_state_and_nulls_the_page) {
  for (bool install : {false, true}) {
    ready->status.with([](auto& s) { s.reset(); });
    fake::with_view(main.view(), [](fake::ViewState& v) { v.scripts.clear(); });
    fake::with_shell(shell, [](fake::ShellState& s) { s.alerts.clear(); });
    updates.download_fails = !install;
    updates.install_fails = install;
    run(true);
    EXPECT_EQ(page(),
              (std::vector<std::string>{progress("0"), progress("0.4"), progress("0.99"), FAILED}));
    EXPECT_FALSE(status());
    EXPECT_EQ(alerts(), (std::vector<std::string>{
                            "Zarvo Email|Version 1.4.0 is available. It's downloading now.|OK",
                            "Zarvo Email|The update didn't download. Try again in a moment.|OK"}));
  }
  // The next run checks again.
  updates.install_fails = false;
  int before = updates.checks;
  run(false);
  EXPECT_EQ(updates.checks, before + 1);
  EXPECT_EQ(status()->done, 1);
}

TEST_F(UpdateRun, an_update_already_recorded_ends_the_run_without_a_request) {
  struct Case {
    double done;
    bool manual;
    std::vector<std::string> alerts;
  };
  const Case cases[] = {
      {0.42, true, {"Zarvo Email|Version 1.4.0 is downloading.|OK"}},
      {0.42, false, {}},
      {1, true, {PROMPT}},
      {1, false, {}},
  };
  for (const auto& c : cases) {
    fake::with_shell(shell, [](fake::ShellState& s) { s.alerts.clear(); });
    ready->status.with([&](auto& s) { s = app::UpdateStatus{"1.4.0", c.done}; });
    run(c.manual);
    EXPECT_EQ(alerts(), c.alerts) << c.done << " " << c.manual;
    EXPECT_EQ(status()->done, c.done);
  }
  EXPECT_EQ(updates.checks, 0);
  EXPECT_TRUE(page().empty());
}

TEST_F(UpdateRun, a_missing_main_window_skips_only_the_page) {
  auto other = fake::make_shell();
  other.manage(ready);
  other.manage(std::make_shared<UpdateClient>(updates.client()));
  app::update(other, false);
  EXPECT_EQ(status()->done, 1);
}

TEST_F(UpdateRun, overlapping_runs_download_once) {
  std::thread second;
  // The silent run is inside its check when the manual one starts; the
  // manual one must wait at the gate rather than check too.
  updates.during_check = [&] {
    updates.during_check = nullptr;
    second = std::thread([&] { app::update(shell, true); });
    for (;;) {
      std::lock_guard lock(ready->gate);
      if (ready->waiting == 1) break;
      if (updates.checks > 1) break;  // no gate: the second run checked too
    }
  };
  run(false);
  second.join();
  EXPECT_EQ(updates.checks, 1);
  EXPECT_EQ(updates.downloads, 1);
  // The manual run then answers from the recorded update: still downloading
  // or already installed, depending on when it woke.
  auto shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0] == PROMPT || shown[0] == "Zarvo Email|Version 1.4.0 is downloading.|OK")
      << shown[0];
}

TEST_F(UpdateRun, the_restart_prompt_restarts_on_its_first_button_only) {
  app::ask_restart(shell, "1.4.0");
  EXPECT_EQ(alerts(), (std::vector<std::string>{PROMPT}));  // "Later": nothing happens
  fake::with_shell(shell, [](fake::ShellState& s) {
    EXPECT_EQ(s.restarts, 0);
    s.alert_answer = ALERT_FIRST_BUTTON;
  });
  app::ask_restart(shell, "1.4.0");
  EXPECT_THROW(fake::run_main_tasks(shell), fake::Restarted);
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_EQ(s.restarts, 1); });
}

TEST_F(UpdateRun, the_in_page_restart_link_restarts_and_never_loads) {
  EXPECT_THROW(app::handle_navigation(shell, *Url::parse("zarvo:restart")), fake::Restarted);
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_EQ(s.restarts, 1); });
}

TEST_F(UpdateRun, a_restart_during_a_quit_leaves_the_quit_to_end_the_app) {
  // "Stop and quit" took the recording out and waits for its drain.
  auto recorder = std::make_shared<meeting::Recorder>();
  ASSERT_TRUE(recorder->begin_quit());
  shell.manage(recorder);
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = ALERT_FIRST_BUTTON; });
  app::ask_restart(shell, "1.4.0");
  EXPECT_NO_THROW(fake::run_main_tasks(shell));
  EXPECT_NO_THROW(app::handle_navigation(shell, *Url::parse("zarvo:restart")));
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_EQ(s.restarts, 0); });
}

TEST_F(UpdateRun, the_menu_item_and_the_in_page_link_start_a_manual_run) {
  for (bool menu : {true, false}) {
    fake::with_shell(shell, [](fake::ShellState& s) { s.alerts.clear(); });
    updates.check_answer = std::optional<Update>{};
    shell.manage(std::make_shared<UpdateClient>(updates.client()));
    if (menu)
      app::handle_menu_event(shell, "check-updates");
    else
      EXPECT_FALSE(app::handle_navigation(shell, *Url::parse("zarvo:check-updates")));
    std::vector<std::string> seen;
    for (int i = 0; i < 2000 && seen.empty(); ++i) {
      seen = alerts();
      if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Zarvo Email|You have the newest version, 0.1.32.|OK"}));
  }
}

TEST(UpdateLoop, runs_at_once_then_an_hour_after_each_run_ends) {
  FakeClock time;
  auto start = time.now();
  auto shell = fake::make_shell();
  shell.manage(std::make_shared<app::Ready>());
  std::vector<Duration> checked_at;
  UpdateClient client;
  client.check = [&]() -> Result<std::optional<Update>> {
    checked_at.push_back(time.now() - start);
    time.advance(std::chrono::seconds(200));  // a slow check
    return std::optional<Update>{};
  };
  shell.manage(std::make_shared<UpdateClient>(client));
  app::update_loop(shell, time.clock(), 3);
  using std::chrono::seconds;
  EXPECT_EQ(checked_at, (std::vector<Duration>{seconds(0), seconds(3800), seconds(7600)}));
  fake::run_main_tasks(shell);
  fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_TRUE(s.alerts.empty()); });
}

namespace {

int restarts_of(const ShellHandle& shell) {
  int n = 0;
  fake::with_shell(shell, [&](fake::ShellState& s) { n = s.restarts; });
  return n;
}

// Runs app::restart as the main thread does and tells whether it came back
// within two seconds. The shell's double parks a thread that restarts
// (nothing could catch its throw on a thread of the program's own); a
// restart that replaced the process at once would park the caller, so the
// call runs on a thread of its own, left parked when it does not return.
bool restart_returns(const ShellHandle& shell) {
  auto returned = std::make_shared<std::promise<void>>();
  auto done = returned->get_future();
  std::thread([shell, returned] {
    app::restart(shell);
    returned->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

// Scripted recordings: each opens at once and, told to stop, holds its
// drain (its last cut and uploads) until the test opens the gate. Every
// line of the log carries the number of restarts made so far.
struct Drains {
  explicit Drains(ShellHandle s) : shell(std::move(s)) {}
  ShellHandle shell;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  bool gate_open = false;

  void note(const std::string& line) {
    std::string counted = line + ", restarts " + std::to_string(restarts_of(shell));
    std::lock_guard lock(mutex);
    log.push_back(std::move(counted));
    changed.notify_all();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(log.begin(), log.end(), line + ", restarts 0") != log.end();
    });
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return log;
  }
};

// "a" for meeting aaaa..., the only letter of each test id.
std::string short_id(const std::string& id) {
  return id.substr(0, 1);
}

}  // namespace

// "Restart" (the prompt's button, zarvo:restart) while the recorder is busy
// never replaces the process mid-drain: whether the drain comes from the
// page's meeting_stop, from a meeting_start that replaces another meeting,
// from "Stop and quit" or from the live recording that the restart stops
// itself, the last pieces and the page's answer come first, and then the
// process is replaced exactly once. Meanwhile the app is quitting: a close
// is refused without a prompt, and the window says "Restarting…".
TEST(Restart, waits_for_a_drain_in_progress_then_replaces_the_process_once) {
  const std::string A(36, 'a'), B(36, 'b');
  struct Case {
    std::string busy_with;
    std::vector<std::string> expected;  // after the gate opens
  };
  const Case cases[] = {
      {"meeting_stop", {"stop a", "drained a", "answered meeting_stop null"}},
      {"meeting_start",
       {"stop a", "drained a", "answered meeting_start null", "stop b", "drained b", "end b"}},
      {"stop and quit", {"stop a", "drained a", "end a"}},
      {"recording", {"stop a", "drained a", "end a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy_with);
    auto shell = fake::make_shell();
    auto main = fake::add_window(shell, "main");
    fake::with_view(main.view(), [](fake::ViewState& v) {
      v.cookies = {{"__Secure-session_token", "tok"}};
    });
    fake::with_shell(shell, [](fake::ShellState& s) { s.restart_parks = true; });
    // Shared with the recording threads, which may outlive a failed case.
    auto drains = std::make_shared<Drains>(shell);
    auto recorder = std::make_shared<meeting::Recorder>();
    recorder->body = [drains](meeting::StartBundle b) {
      (void)b.started.send(meeting::StartResult{});
      auto got = b.commands.recv();
      drains->note((got.ok() && got.value->what == meeting::Cmd::Stop ? "stop " : "closed ") +
                   short_id(b.id));
      {
        std::unique_lock lock(drains->mutex);
        drains->changed.wait(lock, [&] { return drains->gate_open; });
      }
      drains->note("drained " + short_id(b.id));
    };
    recorder->post_end = [drains](const std::string&, const std::string& id) {
      drains->note("end " + short_id(id));
    };
    shell.manage(recorder);
    // However the case ends, its recording threads end.
    struct OpenAtEnd {
      std::shared_ptr<Drains> drains;
      ~OpenAtEnd() { drains->open_gate(); }
    } open_at_end{drains};
    ASSERT_TRUE(meeting::meeting_start(shell, main.view(), A));
    auto command = [&](std::string name, Json args) {
      Call call{name,
                std::move(args),
                main,
                main.view(),
                shell,
                Responder(name, [drains, name](Result<Json> r) {
                  drains->note("answered " + name + " " + (r ? r->dump() : r.error().message));
                })};
      ASSERT_TRUE(app::dispatch_command(call));
    };
    if (c.busy_with == "meeting_stop") command("meeting_stop", Json::object());
    if (c.busy_with == "meeting_start") command("meeting_start", {{"id", B}});
    if (c.busy_with == "stop and quit") app::stop_and_quit(shell);
    if (c.busy_with != "recording") {
      ASSERT_TRUE(drains->wait_for("stop a"));
    }

    // The prompt's "Restart" and the in-page link, during the drain.
    ASSERT_TRUE(restart_returns(shell)) << "the process was replaced during the drain";
    ASSERT_TRUE(restart_returns(shell));
    ASSERT_TRUE(drains->wait_for("stop a"));
    EXPECT_EQ(restarts_of(shell), 0);
    WindowEvent close{WindowEventKind::close_requested};
    app::handle_window_event(shell, main, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(fake::run_main_tasks(shell), 0u);  // no quit prompt

    drains->open_gate();
    for (int i = 0; i < 500 && restarts_of(shell) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second restart would follow at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(restarts_of(shell), 1);
    std::vector<std::string> expected;
    for (const auto& line : c.expected) expected.push_back(line + ", restarts 0");
    EXPECT_EQ(drains->seen(), expected);
    fake::with_shell(shell, [](fake::ShellState& s) { EXPECT_TRUE(s.exits.empty()); });
    fake::with_window(main, [](fake::WindowState& w) {
      EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "show_busy Restarting\u2026"), 1);
    });
  }
}
