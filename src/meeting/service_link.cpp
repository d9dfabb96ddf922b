// The commands' ends that reach the service: the recording thread's upload
// thread, and the "end" action of the quit path.

#include "helper/site.h"
#include "meeting/commands.h"
#include "meeting/record.h"
#include "meeting/upload.h"
#include "platform/log.h"

namespace meeting {

void record_thread(StartBundle bundle) {
  Sender2 sender = Sender2::create(std::move(bundle.origin), std::move(bundle.token), bundle.id);
  platform::Clock clock = bundle.clock;
  std::filesystem::path spool = spool_dir(bundle.shell.config());
  Uploader upload = [sender, clock, spool](PieceReceiver pieces, OfflineFlag offline) {
    sending(sender, std::move(pieces), std::move(offline), clock, spool);
  };
  record(bundle.shell, std::move(upload), std::move(bundle.commands), std::move(bundle.started),
         clock);
}

void post_end(const std::string& token, const std::string& id) {
  Sender2 sender = Sender2::create(helper::site(), token, id);
  (void)sender.post(end_action(id));  // the quit goes on whatever the answer
}

void stop_and_end(const platform::ShellHandle& shell) {
  auto recorder = shell.state<Recorder>();
  if (!recorder) platform::fatal("state not managed: Recorder");
  // Busy from the take until "end" is posted.
  std::optional<Taken> taken = recorder->take();
  if (!taken) return;
  Live& live = taken->live;
  (void)live.commands.send(Command{Cmd::Stop, recorder->clock.now()});
  // No time limit: the thread ends after its final cut and its upload
  // drain, so every "audio" action is posted or given up before "end".
  join_recording(live.thread);

  std::string token;
  if (auto main = shell.window("main")) token = helper::session(main->view());
  if (!recorder->post_end) platform::fatal("no way to post the end of a meeting");
  recorder->post_end(token, live.id);
}

void quit_after_stop(const platform::ShellHandle& shell) {
  auto recorder = shell.state<Recorder>();
  if (!recorder) platform::fatal("state not managed: Recorder");
  // A drain that a page command began (meeting_stop, or a meeting_start
  // that replaced another meeting) would be cut short by the end of the
  // process: wait for it, and for the command's answer. A recording that
  // went live meanwhile is stopped and ended like the first.
  do {
    stop_and_end(shell);
    recorder->marks->wait_for_none();
  } while (recorder->busy());
  // A restart asked for once `restarting` has been read here finds the
  // process already on its way out: the exit the user chose first wins.
  if (recorder->restarting)
    shell.restart();
  else
    shell.exit(0);
}

}  // namespace meeting
