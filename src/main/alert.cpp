/*
 * Builds the alert request on the calling thread and posts it to the main loop, where the modal
 * alert runs and its answer decides whether the first-button action fires.
 */
#include "main/alert.h"

namespace app {

void alert(const platform::ShellHandle& shell, std::string title, std::string message,
           std::optional<std::pair<std::string, std::string>> buttons, AlertAction first_action) {
  platform::AlertRequest request{std::move(title), std::move(message), std::move(buttons)};
  // A loop that is gone drops the request: nobody is told.
  (void)shell.run_on_main([shell, request = std::move(request),
                           first_action = std::move(first_action)] {
    show_alert(shell, request, first_action);
  });
}

void show_alert(const platform::ShellHandle& shell, const platform::AlertRequest& request,
                const AlertAction& first_action) {
  int answer = shell.run_modal_alert(request);
  // An empty std::function is skipped, so the default nullptr action is never called.
  if (answer == platform::ALERT_FIRST_BUTTON && first_action) first_action();
}

}  // namespace app
