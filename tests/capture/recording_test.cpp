// The recording loop on a real PulseAudio server (scripts/pulse-server)
// through the server's troubles: it stalls (SIGSTOP, as a server that is
// stuck) or goes away and comes back. The loop runs on a thread of its own,
// as in the app, with the shell's double standing in for the page.
//
// Both tracks must keep to the wall clock, so that the pieces of "you" and
// "others" cut at the same moment still cover the same stretch of the
// meeting, and the page's meters must go on while the server is in trouble.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "meeting/record.h"
#include "platform/fake/fake_shell.h"
#include "sound_server.h"

using namespace platform;
using namespace sound_test;
using namespace std::chrono_literals;

namespace {

// Seconds of sound a track has taken in so far, cut or not.
double seconds_in(meeting::Track& track) {
  uint64_t taken = track.taken.copy();
  size_t held = track.samples.copy().size();
  return static_cast<double>(taken + held) / meeting::TRACK_RATE;
}

double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Trouble {
  const char* name;
  std::function<void()> happen;  // returns when the server serves again
};

void PrintTo(const Trouble& trouble, std::ostream* out) {
  *out << trouble.name;
}

class RecordingThroughTrouble : public SoundServerTest,
                                public ::testing::WithParamInterface<Trouble> {};

}  // namespace

TEST_P(RecordingThroughTrouble, keeps_both_tracks_on_the_wall_clock_and_the_meters_going) {
  Clock clock = system_clock();
  ShellHandle shell = fake::make_shell();
  PageWindow main = fake::add_window(shell, "main");
  auto [started_tx, started_rx] = channel<meeting::StartResult>();
  const Instant opened = clock.now();
  auto r = meeting::open_recording(shell, clock, started_tx);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->capture) << "no computer sound";
  auto [pieces_tx, pieces_rx] = channel<std::optional<meeting::Piece>>();
  meeting::begin(*r, std::move(pieces_tx), std::make_shared<std::atomic<bool>>(false));

  // The loop, as `meeting::record` runs it; it notes when each pass ended.
  auto [commands_tx, commands_rx] = channel<meeting::Cmd>();
  std::vector<Instant> passes;
  std::thread loop([&, commands = std::move(commands_rx)]() mutable {
    meeting::PassEnd end = meeting::PassEnd::go_on;
    while (end == meeting::PassEnd::go_on) {
      end = meeting::pass(*r, commands.recv_timeout(meeting::COMMAND_WAIT, clock));
      passes.push_back(clock.now());
    }
  });

  std::this_thread::sleep_for(2s);
  const Instant trouble_from = clock.now();
  GetParam().happen();
  const Instant trouble_to = clock.now();
  // Long enough for the watchdog to have reopened the microphone.
  std::this_thread::sleep_for(4s);
  commands_tx.send(meeting::Cmd::Stop);
  loop.join();
  const double wall = seconds_between(opened, clock.now());
  const double you = seconds_in(*r->you);
  const double others = seconds_in(*r->others);
  meeting::close_recording(*r);

  std::printf("[ measured ] %s: you %.2f s, others %.2f s, wall %.2f s\n", GetParam().name, you,
              others, wall);
  EXPECT_NEAR(you, wall, 0.5);
  EXPECT_NEAR(others, wall, 0.5);
  EXPECT_NEAR(you, others, 0.2);

  // The passes went on while the server was in trouble: the page got its
  // meters, and a command would have been read.
  Duration longest{};
  size_t during = 0;
  for (size_t i = 1; i < passes.size(); ++i) {
    longest = std::max(longest, passes[i] - passes[i - 1]);
    if (passes[i] > trouble_from && passes[i] < trouble_to) ++during;
  }
  // A blocked pass stood still for the sound server's whole request limit
  // (5 s); a loaded machine may delay a pass, by far less than that.
  EXPECT_LT(longest, 2500ms) << "the loop stood still for " << seconds_between({}, Instant{} + longest)
                         << " s";
  EXPECT_GE(fake::scripts(main.view()).size(), passes.size() - 1);
  EXPECT_GT(during, static_cast<size_t>(seconds_between(trouble_from, trouble_to)));
}

void stall_for_8_s() {
  FrozenServer frozen;
  ASSERT_TRUE(frozen.ok());
  std::this_thread::sleep_for(8s);
}

void restart_after_6_s() {
  ASSERT_TRUE(stop_server());
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(start_server());
}

INSTANTIATE_TEST_SUITE_P(Troubles, RecordingThroughTrouble,
                         ::testing::Values(Trouble{"a_stall_of_8_s", stall_for_8_s},
                                           Trouble{"a_restart_after_6_s", restart_after_6_s}),
                         [](const auto& trouble) { return std::string(trouble.param.name); });
