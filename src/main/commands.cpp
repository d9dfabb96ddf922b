/*
 * Routes page commands by name: four run on a spawned task and settle their responder from there,
 * and the rest are answered before dispatch returns. The two recording commands hold the
 * recorder's busy mark for the task's whole body. The window-button point is shared through a
 * lock, stored by the page's command and copied by each placement.
 */
#include "main/commands.h"

#include "helper/helper.h"
#include "helper/preview.h"
#include "main/window_buttons.h"
#include "meeting/commands.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace app {

platform::Locked<ButtonPoint> WINDOW_BUTTONS;

namespace {

using platform::arg;
using platform::Call;

// A recording command keeps the recorder busy until its answer is on its
// way to the page: a restart or quit that waits for a stop's drain ends the
// process only after that.
meeting::Busy recorder_busy(const platform::ShellHandle& shell) {
  auto recorder = shell.state<meeting::Recorder>();
  // Without the Recorder state there is nothing to mark busy, so the process stops.
  if (!recorder) platform::fatal("state not managed: Recorder");
  return recorder->mark_busy();
}

// The four asynchronous bodies: they take their arguments on the task.
void run_async(Call& call) {
  // The call is moved into the task, so the caller's Call is left moved-from once dispatch
  // returns.
  platform::tasks::spawn([call = std::move(call)] {
    const auto& r = call.responder;
    // Declared before every branch so it lives until the lambda returns, after the responder has
    // been answered; for the other two commands it stays default-constructed.
    meeting::Busy busy;
    if (call.command == "meeting_start" || call.command == "meeting_stop")
      busy = recorder_busy(call.shell);
    if (call.command == "meeting_start") {
      auto id = arg<std::string>(call, "id");
      // A missing or ill-typed argument rejects with its error's message, and the command itself
      // is not run.
      if (!id) return r.reject(id.error().message);
      auto s = meeting::meeting_start(call.shell, call.view, *id);
      return s ? r.resolve(nullptr) : r.reject(s.error().message);
    }
    if (call.command == "meeting_stop") {
      auto s = meeting::meeting_stop(call.shell);
      return s ? r.resolve(nullptr) : r.reject(s.error().message);
    }
    if (call.command == "meeting_allowed") {
      auto allowed = meeting::meeting_allowed();
      return allowed ? r.resolve(*allowed) : r.reject(allowed.error().message);
    }
    // code_request
    auto method = arg<std::string>(call, "method");
    if (!method) return r.reject(method.error().message);
    auto path = arg<std::string>(call, "path");
    if (!path) return r.reject(path.error().message);
    auto body = platform::optional_arg<std::string>(call, "body");
    if (!body) return r.reject(body.error().message);
    r.settle(helper::code_request(call.shell, call.view, *method, *path, *body));
  });
}

// Turns a Status into the page's answer: null on success, the error's message otherwise.
void answer(const Call& call, const platform::Status& s) {
  if (s)
    call.responder.resolve(nullptr);
  else
    call.responder.reject(s.error().message);
}

void window_buttons(Call& call) {
  auto x = arg<double>(call, "x");
  if (!x) return call.responder.reject(x.error().message);
  auto y = arg<double>(call, "y");
  if (!y) return call.responder.reject(y.error().message);
  // Both coordinates are checked before the store, so a bad y leaves the old point whole.
  WINDOW_BUTTONS.with([&](ButtonPoint& p) { p = {*x, *y}; });
  place_window_buttons(call.window);
  call.responder.resolve(nullptr);
}

void preview_show(Call& call) {
  auto url = arg<std::string>(call, "url");
  if (!url) return call.responder.reject(url.error().message);
  double box[4];
  const char* names[4] = {"x", "y", "width", "height"};
  // The box is read in x, y, width, height order; the first bad value rejects and nothing is
  // shown.
  for (int i = 0; i < 4; ++i) {
    auto v = arg<double>(call, names[i]);
    if (!v) return call.responder.reject(v.error().message);
    box[i] = *v;
  }
  auto covered = arg<bool>(call, "covered");
  if (!covered) return call.responder.reject(covered.error().message);
  answer(call, helper::preview_show(call.shell, *url, box[0], box[1], box[2], box[3], *covered));
}

}  // namespace

bool dispatch_command(Call& call) {
  const std::string& name = call.command;
  if (name == "meeting_start" || name == "meeting_stop" || name == "meeting_allowed" ||
      name == "code_request") {
    run_async(call);
    return true;
  }
  // The comma operator lets each branch answer the call and still return true.
  if (name == "meeting_keep") return answer(call, meeting::meeting_keep(call.shell)), true;
  if (name == "preview_show") return preview_show(call), true;
  if (name == "preview_hide") return answer(call, helper::preview_hide(call.shell)), true;
  if (name == "preview_reload") return answer(call, helper::preview_reload(call.shell)), true;
  if (name == "window_buttons") return window_buttons(call), true;
  return false;
}

void place_window_buttons(const platform::PageWindow& window) {
  // The lock is held only for the copy, never across a window call.
  ButtonPoint p = WINDOW_BUTTONS.copy();
  // A window with a system title bar has no buttons of ours: nothing moves.
  auto current = window.window_buttons();
  if (!current) return;
  (void)window.set_window_buttons(window_button_layout(p, *current));
  // 96 bytes holds the fixed words, the label and two %g numbers; snprintf cuts a longer text
  // instead of overrunning.
  char text[96];
  std::snprintf(text, sizeof text, "buttons of %s placed for (%g, %g)", window.label().c_str(), p.x,
                p.y);
  platform::log_line("window", text);
}

}  // namespace app
