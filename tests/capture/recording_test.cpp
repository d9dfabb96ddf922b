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
#include "platform/locked.h"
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
  auto [commands_tx, commands_rx] = channel<meeting::Command>();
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
  commands_tx.send(meeting::Command{meeting::Cmd::Stop, clock.now()});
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
  EXPECT_LT(longest, 2500ms) << "the loop stood still for "
                             << seconds_between({}, Instant{} + longest) << " s";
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

namespace {

// A whole recording as the app runs it (`meeting::record` on a thread of
// its own), its pieces collected by an upload thread that sends nothing.
// Times are seconds since the recording was asked for.
class Meeting {
 public:
  Meeting() : began_(clock_.now()) {
    auto [commands_tx, commands_rx] = channel<meeting::Command>();
    auto [started_tx, started_rx] = channel<meeting::StartResult>();
    commands_ = std::move(commands_tx);
    meeting::Uploader upload = [pieces = pieces_](meeting::PieceReceiver rx, meeting::OfflineFlag) {
      for (;;) {
        auto got = rx.recv();
        if (!got.ok() || !*got.value) return;
        pieces->with(
            [&](std::vector<meeting::Piece>& all) { all.push_back(std::move(**got.value)); });
      }
    };
    thread_ = std::thread([this, upload, commands = std::move(commands_rx),
                           started = std::move(started_tx)]() mutable {
      meeting::record(shell_, upload, std::move(commands), std::move(started), clock_);
    });
    auto answer = started_rx.recv_timeout(20s);
    started_ = answer.ok() && *answer.value;
  }
  ~Meeting() {
    if (thread_.joinable()) stop();
  }
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  bool started() const { return started_; }
  double now() const { return seconds_between(began_, clock_.now()); }

  // Stops it and waits for its end: the sources closed, the last cut made
  // and the end marker read.
  void stop() {
    stopped_at_ = now();
    commands_.send(meeting::Command{meeting::Cmd::Stop, clock_.now()});
    thread_.join();
    ended_after_ = now() - stopped_at_;
  }
  double stopped_at() const { return stopped_at_; }
  double ended_after() const { return ended_after_; }

  struct Seen {
    double start, end;  // s
  };
  std::vector<Seen> pieces_of(const std::string& label) const {
    std::vector<Seen> out;
    pieces_->with([&](const std::vector<meeting::Piece>& all) {
      for (const auto& p : all) {
        if (p.label == label) out.push_back({p.start_ms / 1000.0, p.end_ms / 1000.0});
      }
    });
    return out;
  }

 private:
  Clock clock_ = system_clock();
  ShellHandle shell_ = fake::make_shell();
  Instant began_;
  Sender<meeting::Command> commands_{nullptr};
  std::shared_ptr<Locked<std::vector<meeting::Piece>>> pieces_ =
      std::make_shared<Locked<std::vector<meeting::Piece>>>();
  std::thread thread_;
  bool started_ = false;
  double stopped_at_ = 0, ended_after_ = 0;
};

std::string listed(const std::vector<Meeting::Seen>& pieces) {
  std::string out;
  char one[48];
  for (const auto& p : pieces) {
    std::snprintf(one, sizeof one, " %.3f-%.3f", p.start, p.end);
    out += one;
  }
  return out;
}

// Both tracks of a recording during which a tone played into the microphone
// and another into the speaker throughout, except for `quiet` (seconds
// since the start; the server was in trouble): each track's pieces follow
// one another from 0 up to the stop. The only holes allowed are chunks the
// cut left out as silent, which only `quiet` can make. Both end at the stop,
// and the two tracks' pieces start together.
void expect_whole_and_in_step(const Meeting& m, const char* name, std::pair<double, double> quiet) {
  const double wall = m.stopped_at();
  const auto you = m.pieces_of("you");
  const auto others = m.pieces_of("others");
  std::printf(
      "[ measured ] %s: you ends %.3f s, others ends %.3f s, stop at %.3f s "
      "(ended %.2f s later)\n  you:%s\n  others:%s\n",
      name, you.empty() ? 0 : you.back().end, others.empty() ? 0 : others.back().end, wall,
      m.ended_after(), listed(you).c_str(), listed(others).c_str());
  for (const auto* track : {&you, &others}) {
    const char* label = track == &you ? "you" : "others";
    ASSERT_FALSE(track->empty()) << label;
    EXPECT_EQ(track->front().start, 0.0) << label;
    for (size_t i = 1; i < track->size(); ++i) {
      const double from = (*track)[i - 1].end, to = (*track)[i].start;
      if (from == to) continue;
      EXPECT_TRUE(from < to && from >= quiet.first - 0.3 && to <= quiet.second + 0.3)
          << label << ": a hole from " << from << " to " << to << " s, outside the quiet time "
          << quiet.first << "-" << quiet.second << " s";
    }
    EXPECT_NEAR(track->back().end, wall, 0.2) << label << " does not end at the stop";
  }
  ASSERT_EQ(you.size(), others.size());
  for (size_t i = 0; i < you.size(); ++i) {
    EXPECT_NEAR(you[i].start, others[i].start, 0.2) << "piece " << i;
  }
  EXPECT_NEAR(you.back().end, others.back().end, 0.2);
}

struct Stall {
  int seconds;  // how long the server stands still
  double at;    // when, since the recordings started
  int middle;   // when the second recording stops, in s after the stall
};

void PrintTo(const Stall& stall, std::ostream* out) {
  *out << stall.seconds << " s from " << stall.at << " s";
}

class RecordingThroughAStallOf : public SoundServerTest,
                                 public ::testing::WithParamInterface<Stall> {};

}  // namespace

// Three recordings at once go through one stall, and each stops at another
// moment after the server has come back: 1 s, `middle` and 15 s. The stall
// covers a cut (at 15 s), and the last one cuts once more after the stall.
// No stop falls within 2.5 s after a cut: the loop notices a stop once the
// cut it is making is done, and three recordings cutting at once on a
// sanitizer build take up to 4.4 s for it after a 20-s stall.
TEST_P(RecordingThroughAStallOf, each_track_covers_the_wall_time_whole_and_in_step) {
  const Stall stall = GetParam();
  const int stops_after[] = {1, stall.middle, 15};
  const double length = stall.at + stall.seconds + stops_after[2] + 10;
  Child you_tone = play_tone(MIC_FEED, 440, 0.3, length);
  Child others_tone = play_tone(SPEAKER, 660, 0.2, length);
  std::this_thread::sleep_for(300ms);
  std::vector<std::unique_ptr<Meeting>> meetings;
  for (size_t i = 0; i < std::size(stops_after); ++i) {
    meetings.push_back(std::make_unique<Meeting>());
    ASSERT_TRUE(meetings.back()->started());
  }
  const Meeting& first = *meetings.front();
  std::this_thread::sleep_for(std::chrono::duration<double>(stall.at - first.now()));
  std::vector<std::pair<double, double>> quiet(meetings.size());
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.ok());
    for (size_t i = 0; i < meetings.size(); ++i) quiet[i].first = meetings[i]->now();
    std::this_thread::sleep_for(std::chrono::seconds(stall.seconds));
  }
  for (size_t i = 0; i < meetings.size(); ++i) quiet[i].second = meetings[i]->now();
  const double resumed = first.now();
  // Each stop on a thread of its own: a stop that takes its time (a
  // sanitizer build, a reopen still running) must not hold up the next.
  std::vector<std::thread> stops;
  for (size_t i = 0; i < meetings.size(); ++i) {
    stops.emplace_back([&, i] {
      std::this_thread::sleep_for(
          std::chrono::duration<double>(resumed + stops_after[i] - first.now()));
      meetings[i]->stop();
    });
  }
  for (auto& stop : stops) stop.join();
  for (size_t i = 0; i < meetings.size(); ++i) {
    std::string name = "a stall of " + std::to_string(stall.seconds) + " s, stop " +
                       std::to_string(stops_after[i]) + " s after";
    SCOPED_TRACE(name);
    expect_whole_and_in_step(*meetings[i], name.c_str(), quiet[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, RecordingThroughAStallOf,
                         ::testing::Values(Stall{3, 14.7, 5}, Stall{8, 10, 5}, Stall{20, 8, 10},
                                           Stall{60, 8, 6}),
                         [](const auto& stall) {
                           return std::to_string(stall.param.seconds) + "_s";
                         });

namespace {

struct Fault {
  const char* name;
  std::function<void()> begin;  // the trouble starts
  std::function<void()> end;    // after the stop: the server as it was
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

class RecordingStoppedInTrouble : public SoundServerTest,
                                  public ::testing::WithParamInterface<Fault> {};

std::unique_ptr<FrozenServer> FROZEN;

std::string remap_module() {
  std::string out = output_of("pactl list short modules | grep module-remap-source | cut -f1");
  return out.substr(0, out.find('\n'));
}

}  // namespace

// The recording is stopped while the sound server is in trouble: frozen
// (the microphone's reopen hangs), gone for good, or without a microphone.
// Both tracks still end at the stop, with silence where no sound came, and
// the stop does not wait for the trouble to end.
TEST_P(RecordingStoppedInTrouble, both_tracks_end_at_the_stop) {
  const Fault& fault = GetParam();
  Child you_tone = play_tone(MIC_FEED, 440, 0.3, 30);
  Child others_tone = play_tone(SPEAKER, 660, 0.2, 30);
  std::this_thread::sleep_for(300ms);
  Meeting m;
  ASSERT_TRUE(m.started());
  std::this_thread::sleep_for(2s);
  const double from = m.now();
  fault.begin();
  // Past the watchdog's first reopen (2 s of silence), while a second may
  // be under way.
  std::this_thread::sleep_for(4500ms);
  m.stop();
  fault.end();
  expect_whole_and_in_step(m, fault.name, {from, m.stopped_at()});
  EXPECT_LT(m.ended_after(), 6.0) << "the stop waited for the server";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecordingStoppedInTrouble,
    ::testing::Values(Fault{"a_frozen_server", [] { FROZEN = std::make_unique<FrozenServer>(); },
                            [] { FROZEN.reset(); }},
                      Fault{"a_server_gone_for_good", [] { ASSERT_TRUE(stop_server()); },
                            [] { ASSERT_TRUE(start_server()); }},
                      Fault{"a_microphone_removed",
                            [] {
                              ASSERT_EQ(run({"pactl", "unload-module", remap_module()}), 0);
                            },
                            [] {
                              EXPECT_EQ(run({"pactl", "load-module", "module-remap-source",
                                             "source_name=mic", "master=mic_feed.monitor",
                                             "source_properties=device.description=Microphone"}),
                                        0);
                              EXPECT_EQ(run({"pactl", "set-default-source", "mic"}), 0);
                            }}),
    [](const auto& fault) { return std::string(fault.param.name); });
