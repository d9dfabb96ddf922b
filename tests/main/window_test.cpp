/*
 * Tests the main window's setup and its event handlers on the shell double. The spec from
 * main_window_spec carries fixed settings, eight page scripts, and navigation and new-window
 * policies. The download and page-load handlers answer by pushing scripts into the view, and alert
 * queues dialogs as main-thread tasks. Each test builds its own fake shell and window and reads
 * results back through fake::scripts, fake::with_shell and the shell's view lookup. Events are fed
 * to the handlers directly, so the test itself sets their order, such as started before finished.
 */
#include "main/window.h"

#include <gtest/gtest.h>

#include "helper/preview.h"
#include "helper/site.h"
#include "main/alert.h"
#include "main/update.h"
#include "main/zoom.h"
#include "platform/fake/fake_shell.h"

using namespace platform;

TEST(MainWindow, has_its_fixed_settings_and_eight_scripts_in_order) {
  auto shell = fake::make_shell();
  // Building the spec is expected to succeed on a fresh shell with a main window.
  auto spec = app::main_window_spec(shell).value();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url.text(), helper::site() + "/signin");
  EXPECT_EQ(spec.title, "Zarvo Email");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1372.0, 848.0));
  EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(380.0, 500.0));
  EXPECT_TRUE(spec.overlay_title_bar);
  EXPECT_FALSE(spec.background_throttling);
  ASSERT_EQ(spec.scripts.size(), 8u);
  EXPECT_EQ(spec.scripts[0], "window.zarvoDesktop=\"0.1.32\"");
  EXPECT_EQ(spec.scripts[2], "window.zarvoCode=true");
  EXPECT_EQ(spec.scripts[3], "window.zarvoMeetings=true");
  EXPECT_EQ(spec.scripts[6], "window.zarvoSnapshots=1");
  // Each marker ties a script to its index, so reordering the scripts fails here even if every
  // script is still present.
  const std::pair<size_t, const char*> markers[] = {
      {1, "a[href]"}, {4, "titlebar"}, {5, "zarvoNotify"}, {7, "window_buttons"}};
  for (auto [i, marker] : markers) EXPECT_NE(spec.scripts[i].find(marker), std::string::npos) << i;
  // Only checks that every handler is set; what each one does is covered by the tests below.
  EXPECT_TRUE(spec.on_page_load && spec.on_navigation && spec.on_frame_navigation && spec.on_download &&
              spec.on_new_window);
}

TEST(MainWindow, the_version_script_is_built_with_a_json_encoder) {
  auto config = config::build_config();
  // The version holds a quote and a backslash, so plain concatenation would give broken
  // JavaScript; the expected text has each one escaped once.
  config.version = "1.0.0-\"x\\";
  EXPECT_EQ(app::main_window_scripts(config)[0], R"(window.zarvoDesktop="1.0.0-\"x\\")");
}

TEST(MainWindow, a_finished_download_tells_the_page_and_a_request_goes_on_unchanged) {
  auto shell = fake::make_shell();
  auto view = fake::add_window(shell, "main").view();
  DownloadEvent requested{DownloadEvent::Kind::requested, "https://x/f", "/tmp/f", false};
  // A requested download goes on: the handler returns true, the destination is left as it was, and
  // nothing is sent to the page.
  EXPECT_TRUE(app::handle_download(view, requested));
  EXPECT_EQ(requested.destination, std::filesystem::path("/tmp/f"));
  EXPECT_TRUE(fake::scripts(view).empty());
  // A finished download also returns true whether or not it succeeded, and sends one saved event
  // per download, carrying its ok flag and in arrival order.
  for (bool ok : {true, false}) {
    DownloadEvent done{DownloadEvent::Kind::finished, "https://x/f", "/tmp/f", ok};
    EXPECT_TRUE(app::handle_download(view, done));
  }
  EXPECT_EQ(fake::scripts(view),
            (std::vector<std::string>{"dispatchEvent(new CustomEvent('zarvosaved',{detail:true}))",
                                      "dispatchEvent(new CustomEvent('zarvosaved',{detail:false}))"}));
}

TEST(MainWindow, a_finished_page_load_replays_the_update_under_way) {
  auto shell = fake::make_shell();
  auto view = fake::add_window(shell, "main").view();
  auto ready = std::make_shared<app::Ready>();
  // Ready is registered on the shell, which is how handle_page_load finds the update status.
  shell.manage(ready);
  // A started load sends nothing, so the only script after these two calls comes from the finished
  // one.
  app::handle_page_load(shell, view, PageLoad::started);
  app::handle_page_load(shell, view, PageLoad::finished);
  // With no update under way, only the notification report.
  const std::string report = "window.zarvoNotify&&zarvoNotify('default')";
  EXPECT_EQ(fake::scripts(view), std::vector<std::string>{report});
  // Once a status is set, each finished load sends the update's version and fraction first and
  // then the notification report, for example 0.37 becoming done:0.37.
  ready->status.with([](auto& s) { s = app::UpdateStatus{"0.2.0", 0.37}; });
  app::handle_page_load(shell, view, PageLoad::finished);
  EXPECT_EQ(fake::scripts(view),
            (std::vector<std::string>{report,
                                      "window.zarvoUpdate={version:\"0.2.0\",done:0.37};dispatchEvent(new "
                                      "Event('zarvoupdate'))",
                                      report}));
}

TEST(MainWindow, the_main_view_keeps_the_service_host_until_routing_is_built) {
  auto shell = fake::make_shell();
  auto spec = app::main_window_spec(shell).value();
  // Only the host is kept, so a case can reuse it with another scheme and port.
  auto host = Url::parse(helper::site())->host();
  const std::pair<std::string, bool> cases[] = {
      {helper::site() + "/mail", true},
      {"http://" + host + ":8080/x", true},
      {"about:blank", true},
      {"data:text/html,x", true},
      {"https://example.org/", false},
      {"zarvo:notifications", false},
      {"file:///etc/passwd", false},
  };
  // Kept in the view: the site's host under any scheme or port, plus about: and data: pages. Other
  // hosts, the custom scheme and file URLs return false.
  for (const auto& [url, keep] : cases) EXPECT_EQ(spec.on_navigation(*Url::parse(url)), keep) << url;
  EXPECT_EQ(spec.on_new_window(*Url::parse("https://example.org/")), NewWindow::deny);
}

TEST(Alert, shows_its_buttons_and_runs_the_first_action_only_on_the_first_button) {
  auto shell = fake::make_shell();
  int runs = 0;
  app::alert(shell, "T", "M");
  // With an empty second text, only the first button is shown.
  app::alert(shell, "T", "M", std::make_pair(std::string("Yes"), std::string("")), [&] { ++runs; });
  // Alerts are queued as main-thread tasks, so nothing reaches the double's alert list until they
  // are run.
  fake::run_main_tasks(shell);
  // With the default answer, the second alert's action ran; after the answer is set to 1001, the
  // third's does not, which leaves runs at 1.
  fake::with_shell(shell, [](fake::ShellState& s) { s.alert_answer = 1001; });
  app::alert(shell, "T", "M", std::make_pair(std::string("Yes"), std::string("No")), [&] { ++runs; });
  fake::run_main_tasks(shell);
  fake::with_shell(shell, [](fake::ShellState& s) {
    ASSERT_EQ(s.alerts.size(), 3u);
    EXPECT_EQ(alert_button_texts(s.alerts[0]), std::vector<std::string>{"OK"});
    EXPECT_EQ(alert_button_texts(s.alerts[1]), std::vector<std::string>{"Yes"});
    EXPECT_EQ(alert_button_texts(s.alerts[2]), (std::vector<std::string>{"Yes", "No"}));
  });
  EXPECT_EQ(runs, 1);
  fake::with_shell(shell, [](fake::ShellState& s) { s.loop_gone = true; });
  app::alert(shell, "T", "M");  // dropped without a trace
  // Once the loop is gone, no task is queued, so running tasks reports zero.
  EXPECT_EQ(fake::run_main_tasks(shell), 0u);
}

TEST(MainWindow, a_page_load_that_starts_closes_the_preview) {
  auto shell = fake::make_shell();
  shell.manage(std::make_shared<app::Zoom>());
  auto view = fake::add_window(shell, "main").view();
  ASSERT_TRUE(helper::preview_show(shell, "http://localhost:3000/", 0, 0, 100, 100, false).ok());
  app::handle_page_load(shell, view, PageLoad::finished);
  EXPECT_TRUE(shell.view("preview"));
  // A finished load leaves the preview open; only the start of a new load closes it.
  app::handle_page_load(shell, view, PageLoad::started);
  EXPECT_FALSE(shell.view("preview"));
}
