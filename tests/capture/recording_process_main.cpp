// recording_process FOLDER: one recording, run as the app's recording
// thread runs it (open, begin, passes, close), with the real sound server
// and the shell's double; its pieces go into FOLDER as WAV files. See
// recording_process.h for how a test talks to it.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "meeting/record.h"
#include "pieces.h"
#include "platform/fake/fake_shell.h"

namespace {

long long ns_of(platform::Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether the test has closed our input (or written to it) within
// `wait_ms`: the stop.
bool stop_asked(int wait_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recording_process FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  platform::Clock clock = platform::system_clock();
  platform::ShellHandle shell = platform::fake::make_shell();
  platform::fake::add_window(shell, "main");
  auto [started_tx, started_rx] = platform::channel<meeting::StartResult>();
  auto r = meeting::open_recording(shell, clock, started_tx);
  if (!r) {
    auto why = started_rx.try_recv();
    std::printf("failed %s\n", why.ok() && !*why.value ? why.value->error().message.c_str()
                                                       : "the microphone did not open");
    return 1;
  }

  auto [pieces_tx, pieces_rx] = platform::channel<std::optional<meeting::Piece>>();
  bool written = true;
  std::thread upload([&written, folder, rx = std::move(pieces_rx)]() mutable {
    for (auto got = rx.recv(); got.ok() && *got.value; got = rx.recv()) {
      written = sound_test::write_piece(folder, **got.value) && written;
    }
  });
  meeting::begin(*r, std::move(pieces_tx), std::make_shared<std::atomic<bool>>(false));
  std::printf("started %lld %lld\n", ns_of(r->you->origin), ns_of(r->start));
  std::fflush(stdout);

  // The stop comes as the app's does: from a thread of its own, stamped
  // when it is given, whatever the loop is doing then.
  auto [commands_tx, commands_rx] = platform::channel<meeting::Command>();
  std::atomic<bool> ended{false};
  std::thread stopper([&ended, clock, tx = std::move(commands_tx)] {
    while (!ended.load()) {
      if (stop_asked(20)) {
        (void)tx.send(meeting::Command{meeting::Cmd::Stop, clock.now()});
        return;
      }
    }
  });
  meeting::PassEnd end = meeting::PassEnd::go_on;
  while (end == meeting::PassEnd::go_on) {
    end = meeting::pass(*r, commands_rx.recv_timeout(meeting::COMMAND_WAIT, clock));
  }
  ended.store(true);
  stopper.join();
  meeting::close_recording(*r);
  upload.join();
  return written ? 0 : 3;
}
