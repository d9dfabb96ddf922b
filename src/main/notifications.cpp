/*
 * Turns the notifier's authorization into one of three words and hands it to the page as a
 * `zarvoNotify` call. `notifications` either reads the current state and answers at once, or
 * requests permission and answers later from the notifier's callback.
 */
#include "main/notifications.h"

namespace app {

std::string notification_state(platform::NotifyAuthorization answer) {
  switch (answer) {
    case platform::NotifyAuthorization::not_determined:
      return "default";
    case platform::NotifyAuthorization::denied:
      return "denied";
    case platform::NotifyAuthorization::authorized:
      // Leaving the switch here means any value not listed above also gives "granted".
      break;
  }
  return "granted";
}

std::string notification_request_state(bool granted) { return granted ? "granted" : "denied"; }

std::string notification_script(const std::string& state) {
  // The state is one of three fixed words.
  return "window.zarvoNotify&&zarvoNotify('" + state + "')";
}

void notifications(const platform::ShellHandle& shell, const platform::PageWindow& window, bool ask) {
  platform::PageView view = window.view();
  if (!ask) {
    view.run_page_script(notification_script(notification_state(platform::notify_authorization(shell))));
    return;
  }
  // The view is captured by value so the callback can still reach the page after this function has
  // returned.
  platform::request_notify_authorization(shell, [view](bool granted) {
    view.run_page_script(notification_script(notification_request_state(granted)));
  });
}

void ask_to_listen() {}

}  // namespace app
