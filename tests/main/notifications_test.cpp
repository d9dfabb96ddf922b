/*
 * Tests the notification permission flow against a fake shell, where the stored answer decides
 * what the page is told by a script run in the main window's view. A read (ask false) answers at
 * once from the stored answer. A request (ask true) queues a dialog for the main thread, reports
 * its result once that queue runs, and stores a definite choice, so a later request asks again
 * only while nothing was decided. Stored text that is not accepted reads as not determined.
 */
#include "main/notifications.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/fake_shell.h"

using namespace platform;

TEST(Notifications, a_read_maps_the_stored_answer_to_the_pages_state) {
  // Each row pairs a stored answer with the word the page receives, checked both through the pure
  // mapping and through a stored read.
  const std::pair<NotifyAuthorization, const char*> cases[] = {
      {NotifyAuthorization::not_determined, "default"},
      {NotifyAuthorization::denied, "denied"},
      {NotifyAuthorization::authorized, "granted"},
  };
  for (const auto& [answer, state] : cases) {
    EXPECT_EQ(app::notification_state(answer), state);
    auto shell = fake::make_shell();
    auto window = fake::add_window(shell, "main");
    ASSERT_TRUE(store_notify_authorization(shell, answer).ok());
    EXPECT_EQ(notify_authorization(shell), answer);
    // With ask false no dialog is queued: exactly one script reaches the view straight away, built
    // from the stored answer.
    app::notifications(shell, window, false);
    EXPECT_EQ(fake::scripts(window.view()),
              std::vector<std::string>{std::string("window.zarvoNotify&&zarvoNotify('") + state + "')"});
  }
  EXPECT_EQ(app::notification_request_state(true), "granted");
  EXPECT_EQ(app::notification_request_state(false), "denied");
}

TEST(Notifications, a_request_asks_once_and_keeps_the_answer) {
  struct Case {
    int button;  // the dialog's answer
    const char* state;
    NotifyAuthorization stored;
  };
  const Case cases[] = {
      {ALERT_FIRST_BUTTON, "granted", NotifyAuthorization::authorized},
      {ALERT_FIRST_BUTTON + 1, "denied", NotifyAuthorization::denied},
      // Closed without a choice: denied now, asked again next time.
      {-4, "denied", NotifyAuthorization::not_determined},
  };
  for (const auto& c : cases) {
    auto shell = fake::make_shell();
    auto window = fake::add_window(shell, "main");
    fake::with_shell(shell, [&](fake::ShellState& s) { s.alert_answer = c.button; });
    // The request only queues the dialog; the fake returns alert_answer when run_main_tasks drains
    // the queue.
    app::notifications(shell, window, true);
    // Nothing before the main thread runs the dialog.
    EXPECT_TRUE(fake::scripts(window.view()).empty());
    fake::run_main_tasks(shell);
    EXPECT_EQ(fake::scripts(window.view()).back(),
              std::string("window.zarvoNotify&&zarvoNotify('") + c.state + "')");
    EXPECT_EQ(notify_authorization(shell), c.stored);
    // The next request asks only when nothing was decided.
    app::notifications(shell, window, true);
    fake::run_main_tasks(shell);
    size_t asked = 0;
    fake::with_shell(shell, [&](fake::ShellState& s) { asked = s.alerts.size(); });
    // A stored choice means the second request does not ask, so one dialog in all; the closed
    // dialog (-4) left not_determined, so a second dialog is shown.
    EXPECT_EQ(asked, c.stored == NotifyAuthorization::not_determined ? 2u : 1u) << c.button;
  }
}

TEST(Notifications, a_broken_stored_answer_counts_as_not_determined) {
  auto shell = fake::make_shell();
  // The file is written directly rather than through store_notify_authorization, and this text is
  // not accepted as a stored answer.
  std::ofstream(shell.data_dir().value() / NOTIFY_AUTHORIZATION_FILE) << "authorized\n";
  EXPECT_EQ(notify_authorization(shell), NotifyAuthorization::not_determined);
}
