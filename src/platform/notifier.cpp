/*
 * Keeps the user's notification answer as one word in a file of the application data directory.
 * request_notify_authorization moves to the main thread and reads the stored answer. Only while no
 * answer is stored does it show the prompt from notify_authorization_prompt and store a definite
 * choice with store_notify_authorization. It then reports whether notifications are allowed.
 */
#include "platform/notifier.h"

#include <fstream>
#include <sstream>

#include "platform/log.h"

namespace platform {

NotifyAuthorization notify_authorization(const ShellHandle& shell) {
  auto dir = shell.data_dir();
  if (!dir) return NotifyAuthorization::not_determined;
  std::ifstream in(*dir / NOTIFY_AUTHORIZATION_FILE, std::ios::binary);
  if (!in) return NotifyAuthorization::not_determined;
  std::stringstream text;
  text << in.rdbuf();
  // The match is exact, so a file holding "authorized" followed by a newline reads as not
  // determined.
  if (text.str() == "authorized") return NotifyAuthorization::authorized;
  if (text.str() == "denied") return NotifyAuthorization::denied;
  return NotifyAuthorization::not_determined;
}

Status store_notify_authorization(const ShellHandle& shell, NotifyAuthorization answer) {
  auto dir = shell.data_dir();
  if (!dir) return dir.error();
  std::error_code ec;
  auto path = *dir / NOTIFY_AUTHORIZATION_FILE;
  if (answer == NotifyAuthorization::not_determined) {
    // Removing a file that does not exist sets no error, so resetting twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return error("the notification permission cannot be reset: " + ec.message());
    return {};
  }
  // A failure here shows up as the failed write below.
  std::filesystem::create_directories(*dir, ec);
  // Written whole, then moved in place: a half-written answer never counts.
  auto temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << (answer == NotifyAuthorization::authorized ? "authorized" : "denied");
    if (!out) return error("the notification permission cannot be written to " + temp.string());
  }
  // Within one directory, rename replaces any earlier answer in a single step, so readers see the
  // old answer or the new one.
  std::filesystem::rename(temp, path, ec);
  if (ec) return error("the notification permission cannot be stored: " + ec.message());
  return {};
}

AlertRequest notify_authorization_prompt(const std::string& product_name) {
  return {"\u201c" + product_name + "\u201d would like to send you notifications",
          "Notifications may include alerts and sounds. You can change this later from the "
          "page's settings.",
          std::make_pair(std::string("Allow"), std::string("Don\u2019t Allow"))};
}

void request_notify_authorization(const ShellHandle& shell, std::function<void(bool)> done) {
  (void)shell.run_on_main([shell, done = std::move(done)] {
    auto answer = notify_authorization(shell);
    if (answer == NotifyAuthorization::not_determined) {
      int chosen = shell.run_modal_alert(notify_authorization_prompt(shell.config().product_name));
      // Closing the dialog without a choice decides nothing: the next
      // request asks again.
      if (chosen == ALERT_FIRST_BUTTON) answer = NotifyAuthorization::authorized;
      else if (chosen == ALERT_FIRST_BUTTON + 1) answer = NotifyAuthorization::denied;
      if (answer != NotifyAuthorization::not_determined) {
        if (auto s = store_notify_authorization(shell, answer); !s)
          log_line("notify", s.error().message);
      }
    }
    // done receives false both for denied and for a dialog closed without a choice.
    done(answer == NotifyAuthorization::authorized);
  });
}

}  // namespace platform
