// The recording loop on the sound platform's double, the shell's double and
// a FakeClock: the tests drive the passes one by one, so no time passes and
// no thread races the clock.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "meeting/record.h"
#include "meeting/wav.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_shell.h"

using namespace meeting;
using namespace platform;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

const std::string EVENT_HEAD = "dispatchEvent(new CustomEvent('zarvomeeting',{detail:";
const std::string EVENT_TAIL = "}))";

struct Loop : ::testing::Test {
  FakeClock time;
  ShellHandle shell = fake::make_shell();
  PageWindow main = fake::add_window(shell, "main");
  std::optional<Recording> r;
  PieceReceiver pieces{nullptr};
  OfflineFlag offline = std::make_shared<std::atomic<bool>>(false);

  Loop() { fake::reset_audio(); }

  void open() {
    auto [started_tx, started_rx] = channel<StartResult>();
    r = open_recording(shell, time.clock(), started_tx);
    ASSERT_TRUE(r);
    ASSERT_TRUE(started_rx.try_recv().ok());
    auto [tx, rx] = channel<std::optional<Piece>>();
    pieces = std::move(rx);
    begin(*r, std::move(tx), offline);
  }
  void SetUp() override { open(); }

  // Moves time on by `d`; the computer's sound and, unless `feed` is none
  // (it stays silent), the microphone have handed over their sound up to
  // now, the microphone's ending in one sample of `feed`. Then runs one
  // pass with what the command wait got, a command given just now.
  PassEnd step(Duration d, std::optional<Cmd> command = std::nullopt,
               std::optional<float> feed = 0.0f) {
    time.advance(d);
    const Instant now = time.clock().now();
    r->others->keep_up(now, Duration::zero());
    if (feed) {
      r->you->keep_up(now, Duration::zero());
      r->you->push(std::vector<float>{*feed});
    }
    if (!command) return pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt});
    return pass(*r, Received<Command>{RecvStatus::value, Command{*command, now}});
  }
  // Passes every 50 ms (the command wait) for `d`, the microphone silent.
  PassEnd silent_for(Duration d) {
    PassEnd end = PassEnd::go_on;
    for (Duration done{}; done < d && end == PassEnd::go_on;) {
      const Duration next = std::min<Duration>(COMMAND_WAIT, d - done);
      end = step(next, std::nullopt, std::nullopt);
      done += next;
    }
    return end;
  }
  // Waits for the watchdog's worker, then runs the pass that takes its
  // answer, with no time passing.
  PassEnd reopened() {
    if (r->reopen && r->reopen->worker.joinable()) r->reopen->worker.join();
    return pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt});
  }
  // The details of the "zarvomeeting" events sent so far.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& s : fake::scripts(main.view())) {
      if (s.rfind(EVENT_HEAD, 0) != 0) continue;
      EXPECT_EQ(s.substr(s.size() - EVENT_TAIL.size()), EVENT_TAIL);
      out.push_back(Json::parse(
          s.substr(EVENT_HEAD.size(), s.size() - EVENT_HEAD.size() - EVENT_TAIL.size())));
    }
    return out;
  }
  Json last_warning() {
    auto all = events();
    return all.empty() ? Json("no event") : all.back()["warning"];
  }
  std::vector<std::string> piece_labels() {
    std::vector<std::string> labels;
    for (auto got = pieces.try_recv(); got.ok(); got = pieces.try_recv()) {
      labels.push_back(*got.value ? (*got.value)->label : "end");
    }
    return labels;
  }
};

std::vector<float> tone(size_t n, float amplitude) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return x;
}

}  // namespace

TEST_F(Loop, cuts_at_exactly_15_s_and_not_at_14_9) {
  r->you->push(tone(48000, 0.3f));
  EXPECT_EQ(step(14900ms), PassEnd::go_on);
  EXPECT_TRUE(piece_labels().empty());
  EXPECT_EQ(step(100ms), PassEnd::go_on);
  EXPECT_EQ(piece_labels(), std::vector<std::string>{"you"});
  // The next cut counts from this one.
  r->you->push(tone(48000, 0.3f));
  EXPECT_EQ(step(14999ms), PassEnd::go_on);
  EXPECT_TRUE(piece_labels().empty());
  EXPECT_EQ(step(1ms), PassEnd::go_on);
  EXPECT_EQ(piece_labels(), std::vector<std::string>{"you"});
}

TEST_F(Loop, long_silence_warns_still_at_1200_s_and_ends_60_s_later) {
  EXPECT_EQ(step(1199s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), nullptr);
  EXPECT_EQ(step(1s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "still");
  EXPECT_EQ(step(59s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "still");
  size_t told = events().size();
  EXPECT_EQ(step(1s), PassEnd::automatic);
  EXPECT_EQ(events().size(), told);  // the ending pass tells no levels
}

TEST_F(Loop, keep_clears_the_warning_and_starts_the_count_again) {
  EXPECT_EQ(step(1200s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "still");
  EXPECT_EQ(step(30s, Cmd::Keep), PassEnd::go_on);
  EXPECT_EQ(last_warning(), nullptr);
  EXPECT_EQ(step(1199s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), nullptr);
  EXPECT_EQ(step(1s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "still");
}

TEST_F(Loop, sound_just_above_the_threshold_restarts_the_silence_count) {
  const struct {
    float level;
    Json warning_at_1200;
    PassEnd at_1260;
  } cases[] = {{0.006f, "still", PassEnd::automatic}, {0.0061f, nullptr, PassEnd::go_on}};
  for (const auto& c : cases) {
    open();
    time.advance(1000s);
    r->you->level.store(c.level);
    ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
    r->you->level.store(0.0f);
    ASSERT_EQ(step(200s), PassEnd::go_on);
    EXPECT_EQ(last_warning(), c.warning_at_1200) << c.level;
    EXPECT_EQ(step(60s), c.at_1260) << c.level;
  }
}

// The recording began four hours back but for the last second, with sound
// all along and a cut a moment ago; the passes keep the sound going. Four
// hours of sound through the cut and the echo canceller would only cost
// time.
TEST_F(Loop, ends_by_itself_after_four_hours_of_sound) {
  r->start -= 14399s;
  EXPECT_EQ(step(0s, std::nullopt, 0.5f), PassEnd::go_on);       // 14,399 s
  EXPECT_EQ(step(999ms, std::nullopt, 0.5f), PassEnd::go_on);    // 14,399.999 s
  EXPECT_EQ(step(1ms, std::nullopt, 0.5f), PassEnd::automatic);  // 14,400 s
}

TEST_F(Loop, stop_or_a_closed_command_channel_ends_it_as_commanded) {
  EXPECT_EQ(step(50ms, Cmd::Stop), PassEnd::commanded);
  EXPECT_EQ(pass(*r, Received<Command>{RecvStatus::disconnected, std::nullopt}),
            PassEnd::commanded);
  EXPECT_EQ(
      pass(*r, Received<Command>{RecvStatus::value, Command{static_cast<Cmd>(7), time.now()}}),
      PassEnd::commanded);
}

TEST_F(Loop, the_offline_flag_shows_as_a_warning_before_still) {
  offline->store(true);
  EXPECT_EQ(step(1200s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "offline");
  offline->store(false);
  EXPECT_EQ(step(1s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "still");
}

TEST_F(Loop, without_computer_sound_every_event_warns_others) {
  fake::with_audio([](fake::AudioState& s) { s.system_create_error = "no output"; });
  CaptureStderr();
  open();
  EXPECT_EQ(GetCapturedStderr().find("[meeting] computer sound: no display or output device\n") !=
                std::string::npos,
            true);
  offline->store(true);
  EXPECT_EQ(step(1200s), PassEnd::go_on);
  EXPECT_EQ(last_warning(), "others");
}

TEST(Warning, first_match_wins) {
  const struct {
    bool capture, offline, still;
    Json expected;
  } cases[] = {
      {false, true, true, "others"}, {true, true, true, "offline"},   {true, false, true, "still"},
      {true, false, false, nullptr}, {false, false, false, "others"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(warning(c.capture, c.offline, c.still), c.expected)
        << c.capture << c.offline << c.still;
  }
}

TEST(Meters, others_map_minus_60_to_minus_20_db_onto_0_to_1) {
  const struct {
    float level, meter;
  } cases[] = {{0.1f, 1.0f},   {1.0f, 1.0f},    {0.01f, 0.5f},
               {0.001f, 0.0f}, {0.0001f, 0.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) {
    float peak = PEAK_FLOOR;
    EXPECT_NEAR(meters(peak, 0.0f, c.level).others, c.meter, 1e-6f) << c.level;
  }
}

TEST(Meters, you_reads_full_when_the_level_is_its_own_peak) {
  for (float level : {0.00625f, 0.01f, 0.05f, 0.1f}) {
    float peak = PEAK_FLOOR;
    EXPECT_NEAR(meters(peak, level, 0.0f).you, 1.0f, 1e-6f) << level;
    EXPECT_EQ(peak, level);
  }
  float peak = PEAK_FLOOR;
  EXPECT_EQ(meters(peak, 0.0f, 0.0f).you, 0.0f);
  EXPECT_EQ(peak, PEAK_FLOOR);
  // Louder than 0.1: the gain stays at 1 and the meter at its top.
  peak = PEAK_FLOOR;
  EXPECT_EQ(meters(peak, 0.5f, 0.0f).you, 1.0f);
  // The peak decays by 0.9988 a pass, never below its floor; NaN is ignored.
  peak = 0.05f;
  (void)meters(peak, std::nanf(""), 0.0f);
  EXPECT_EQ(peak, 0.05f * 0.9988f);
  peak = 0.0062501f;
  (void)meters(peak, 0.0f, 0.0f);
  EXPECT_EQ(peak, PEAK_FLOOR);
}

// The watchdog opens a silent microphone again. Its gap becomes silence of
// its size, before the new microphone's first sound, once that sound shows
// it lost; a microphone that will not open again leaves its gap to the end
// (or the next cut), which fills it.
TEST_F(Loop, the_watchdog_reopens_a_silent_microphone_and_fills_the_gap_with_zeros) {
  int built = 0;
  fake::with_audio([&](fake::AudioState& s) { built = s.streams_built; });
  CaptureStderr();
  EXPECT_EQ(silent_for(2040ms), PassEnd::go_on);
  EXPECT_EQ(reopened(), PassEnd::go_on);
  EXPECT_EQ(GetCapturedStderr(),
            "[meeting] microphone sent nothing for 2.0s: opening it again, raw\n");
  EXPECT_EQ(r->you->idle(), Duration::zero());
  EXPECT_TRUE(r->you->samples.copy().empty());
  EXPECT_TRUE(r->you->wall.copy().shortfall);
  const std::vector<float> block(960, 0.25f);
  for (int i = 0; i < 30; ++i) {
    time.advance(20ms);
    ASSERT_TRUE(fake::feed_input(block.data(), block.size()));
  }
  const std::vector<float> held = r->you->samples.copy();
  ASSERT_EQ(held.size(), 97920u + 30 * 960);  // 48,000 per second of gap
  EXPECT_EQ(std::count(held.begin(), held.begin() + 97920, 0.0f), 97920);
  EXPECT_EQ(std::count(held.begin() + 97920, held.end(), 0.25f), 30 * 960);
  fake::with_audio([&](fake::AudioState& s) {
    EXPECT_EQ(s.streams_built, built + 1);
    EXPECT_EQ(s.streams_released, 1);  // the first microphone, closed
  });

  // Strictly more than 2 s since it last delivered: 2.0 s does not count.
  EXPECT_EQ(silent_for(2s), PassEnd::go_on);
  EXPECT_FALSE(r->reopen);
  fake::with_audio([&](fake::AudioState& s) { s.input_device.reset(); });
  CaptureStderr();
  EXPECT_EQ(step(1ms, std::nullopt, std::nullopt), PassEnd::go_on);
  EXPECT_EQ(reopened(), PassEnd::go_on);
  EXPECT_EQ(GetCapturedStderr(),
            "[meeting] microphone sent nothing for 2.0s: opening it again, raw\n"
            "[meeting] microphone would not open again: No microphone was found.\n");
  fake::with_audio([&](fake::AudioState& s) { EXPECT_EQ(s.streams_released, 1); });
  // The end fills it: the track covers the 4.641 s since it began.
  close_recording(*r);
  EXPECT_EQ(r->you->taken.copy(), 48u * 4641);
  EXPECT_EQ(r->you->wall.copy().silence, 48u * 4641 - 30 * 960);
}

namespace {

// Holds the double's device queries, as a sound server that does not
// answer holds them, until `answer` or the end of the scope; a loop that
// waited for one would be let go after 10 s of real time, failing the test
// rather than hanging it.
struct StuckServer {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answered = false;
  };
  StuckServer() {
    fake::with_audio([gate = gate](fake::AudioState& s) {
      s.device_query_wait = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->asked = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->answered; });
      };
    });
  }
  ~StuckServer() { answer(); }
  void wait_for_query() {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->asked; });
  }
  void answer() {
    std::lock_guard lock(gate->mutex);
    gate->answered = true;
    gate->changed.notify_all();
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

}  // namespace

// While the reopen waits for the server, the passes go on: the page gets
// its meters every pass. The silence filled is what is missing once the
// attempt is over, after the wait, not the gap seen before it.
TEST_F(Loop, a_reopen_that_waits_for_the_server_holds_up_no_pass_and_fills_up_to_new_sound) {
  StuckServer server;
  EXPECT_EQ(silent_for(2040ms), PassEnd::go_on);
  ASSERT_TRUE(r->reopen);
  server.wait_for_query();
  const size_t told = events().size();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(step(50ms, std::nullopt, std::nullopt), PassEnd::go_on);
  EXPECT_EQ(events().size(), told + 100);
  EXPECT_TRUE(r->you->samples.copy().empty());  // nothing filled while it waits
  server.answer();
  EXPECT_EQ(reopened(), PassEnd::go_on);
  const std::vector<float> block(960, 0.25f);
  for (int i = 0; i < 30; ++i) {
    time.advance(20ms);
    ASSERT_TRUE(fake::feed_input(block.data(), block.size()));
  }
  // 2.04 s, then 5 s of waiting, before the new microphone's sound.
  const std::vector<float> held = r->you->samples.copy();
  ASSERT_EQ(held.size(), 48u * 7040 + 30 * 960);
  EXPECT_EQ(std::count(held.begin(), held.begin() + 48 * 7040, 0.0f), 48 * 7040);
  fake::with_audio([&](fake::AudioState& s) { EXPECT_EQ(s.streams_released, 1); });
  EXPECT_FALSE(r->reopen);
}

// A server that was stuck hands over what it held back once it answers
// again, through the old stream. The gap the watchdog noted is made up by
// that sound, so no silence goes in, and nothing is counted twice: what
// runs ahead of the wall clock goes. The log names why the microphone did
// not open again.
TEST_F(Loop, sound_delivered_late_for_a_gap_makes_it_up) {
  fake::with_audio([](fake::AudioState& s) { s.device_query_error = "Timeout"; });
  CaptureStderr();
  EXPECT_EQ(silent_for(2040ms), PassEnd::go_on);
  EXPECT_EQ(reopened(), PassEnd::go_on);
  EXPECT_EQ(GetCapturedStderr(),
            "[meeting] microphone sent nothing for 2.0s: opening it again, raw\n"
            "[meeting] microphone would not open again: the sound server could not be asked "
            "for the microphone (Timeout)\n");
  EXPECT_TRUE(r->you->samples.copy().empty());

  // 1 s later the old stream delivers 3 s at once: the 2 s it held back and
  // the last second. Then 4 s more at once, of which only 1 s and the
  // slack fit the wall clock.
  time.advance(1s);
  ASSERT_TRUE(fake::feed_input(std::vector<float>(3 * 48000, 0.25f).data(), 3 * 48000));
  EXPECT_EQ(r->you->samples.copy().size(), 3u * 48000);
  EXPECT_FALSE(r->you->wall.copy().shortfall);
  time.advance(1s);
  ASSERT_TRUE(fake::feed_input(std::vector<float>(4 * 48000, 0.25f).data(), 4 * 48000));
  EXPECT_EQ(r->you->samples.copy().size(), 48u * (4040 + 50));
  EXPECT_EQ(r->you->wall.copy().silence, 0u);
}

// A stop while the reopen still waits for a stuck server: the last pieces
// of both tracks end exactly where the recording was stopped, although the
// reopen only gives up (and fills its gap) later. The whole attempt ran
// under one time limit, so the stop's wait for it is bounded.
TEST_F(Loop, a_stop_during_a_hanging_reopen_ends_both_tracks_at_the_stop) {
  StuckServer server;
  std::optional<std::chrono::steady_clock::time_point> limit_end;
  fake::with_audio([&](fake::AudioState& s) {
    auto hold = s.device_query_wait;
    s.device_query_wait = [&limit_end, hold] {
      limit_end = fake::input_deadline();
      hold();
    };
  });
  const std::vector<float> sound = tone(2400, 0.3f);
  auto pass_with = [&](bool microphone) {
    time.advance(50ms);
    if (microphone) {
      ASSERT_TRUE(fake::feed_input(sound.data(), sound.size()));
    }
    ASSERT_TRUE(fake::feed_system_audio({sound}));
    pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt});
  };
  for (int i = 0; i < 40; ++i) pass_with(true);
  // The microphone falls silent; the watchdog's reopen gets stuck.
  while (!r->reopen) pass_with(false);
  server.wait_for_query();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(limit_end);
  EXPECT_LE(*limit_end - asked, REOPEN_LIMIT);
  for (int i = 0; i < 10; ++i) pass_with(false);
  time.advance(50ms);
  ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::value, Command{Cmd::Stop, time.now()}}),
            PassEnd::commanded);
  const auto stopped_ms = static_cast<uint64_t>((time.clock().now() - r->you->origin) / 1ms);
  // The server answers 3 s later; the reopen fills its gap up to then.
  time.advance(3s);
  server.answer();
  close_recording(*r);

  std::map<std::string, uint64_t> last_end;
  for (auto got = pieces.try_recv(); got.ok() && *got.value; got = pieces.try_recv()) {
    last_end[(*got.value)->label] = (*got.value)->end_ms;
  }
  EXPECT_EQ(last_end["you"], stopped_ms);
  EXPECT_EQ(last_end["others"], stopped_ms);
}

namespace {

// Both sources of a recording on the double: a 50-ms block of a tone each
// (the microphone's at 48 kHz mono, as the double's default device gives).
struct Sources {
  std::vector<float> you = tone(2400, 0.3f), others = tone(2400, 0.2f);
  void deliver(size_t blocks, bool microphone = true) const {
    for (size_t i = 0; i < blocks; ++i) {
      if (microphone) {
        ASSERT_TRUE(fake::feed_input(you.data(), you.size()));
      }
      ASSERT_TRUE(fake::feed_system_audio({others}));
    }
  }
};

}  // namespace

// The whole app stands still (a paused process, a machine too busy to run
// it) while the sound server keeps its sound, then hands it over as a
// burst. Nothing of it is lost: no silence goes into either track, the
// watchdog does not take the pause for a silent microphone, and a cut that
// falls due during a pause waits for the burst.
TEST_F(Loop, a_pause_of_the_app_loses_no_sound_and_reopens_no_microphone) {
  const Sources sources;
  auto as_made = [&](Duration d) {
    for (Duration t{}; t < d; t += COMMAND_WAIT) {
      time.advance(COMMAND_WAIT);
      sources.deliver(1);
      ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
    }
  };
  auto no_silence_in = [&](const char* when) {
    EXPECT_EQ(r->you->wall.copy().silence, 0u) << when;
    EXPECT_EQ(r->others->wall.copy().silence, 0u) << when;
  };
  as_made(5s);
  time.advance(3s);
  // The loop's thread runs first, and finds the microphone 3 s quiet.
  ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
  EXPECT_FALSE(r->reopen);
  sources.deliver(60);
  as_made(6800ms);
  no_silence_in("after a 3-s pause");

  // Paused across the cut: the cut is put off while the burst comes, and
  // made at a later pass, at one place for both tracks.
  time.advance(500ms);
  ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
  EXPECT_TRUE(r->cut_due);
  EXPECT_EQ(r->you->taken.copy(), 0u);
  sources.deliver(10);
  as_made(100ms);
  no_silence_in("after a pause across the cut");
  std::map<std::string, uint64_t> ends;
  for (auto got = pieces.try_recv(); got.ok() && *got.value; got = pieces.try_recv()) {
    ends[(*got.value)->label] = (*got.value)->end_ms;
  }
  EXPECT_EQ(ends["you"], 15350u);
  EXPECT_EQ(ends["others"], 15350u);
  for (const auto& track : {r->you, r->others}) {
    EXPECT_EQ(track->taken.copy() + track->samples.copy().size(), 48u * 15400) << track->label;
  }
  fake::with_audio([&](fake::AudioState& s) { EXPECT_EQ(s.streams_built, 1); });
}

// The audio callbacks alone are held up for 3 s across a due cut while the
// loop goes on: the server keeps their sound and hands it over afterwards,
// over 0.3 to 2 s. The cut is put off, pass after pass, without holding up
// a pass, until both tracks have caught up, and nothing of the backlog is
// lost or replaced by silence.
TEST_F(Loop, a_backlog_that_takes_its_time_is_kept_whole_and_the_cut_waits_for_it) {
  for (const Duration drain : {300ms, 1100ms, 2000ms}) {
    open();
    const Sources sources;
    size_t held_back = 0;  // blocks made but not yet handed over
    size_t handed = 0;     // blocks handed over
    const size_t per_pass = static_cast<size_t>(60 * COMMAND_WAIT / drain) + 1;
    for (Duration t{}; t < 25s; t += COMMAND_WAIT) {
      time.advance(COMMAND_WAIT);
      ++held_back;
      const bool held_up = t >= 13s && t < 16s;
      if (!held_up) {
        const size_t now = std::min(held_back, per_pass);
        sources.deliver(now);
        held_back -= now;
        handed += now;
      }
      const Instant before = time.now();
      ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
      ASSERT_EQ(time.now(), before) << "a pass waited, at " << t / 1ms << " ms";
    }
    std::map<std::string, std::vector<uint64_t>> ends;
    for (auto got = pieces.try_recv(); got.ok() && *got.value; got = pieces.try_recv()) {
      ends[(*got.value)->label].push_back((*got.value)->end_ms);
    }
    const std::string name = std::to_string(drain / 1ms) + " ms";
    EXPECT_EQ(ends["you"], ends["others"]) << name;
    ASSERT_EQ(ends["you"].size(), 1u) << name;
    EXPECT_LE(ends["you"][0], 20000u) << name;
    for (const auto& track : {r->you, r->others}) {
      EXPECT_EQ(track->wall.copy().silence, 0u) << name << ", " << track->label;
      EXPECT_EQ(track->taken.copy() + track->samples.copy().size(), handed * 2400)
          << name << ", " << track->label;
    }
    fake::reset_audio();
  }
}

// A loop held up pass after pass (every pass 1.05 s after the last) still
// reopens a microphone that has died, in about its usual time.
TEST_F(Loop, a_loop_held_up_again_and_again_still_reopens_a_dead_microphone) {
  int built = 0;
  fake::with_audio([&](fake::AudioState& s) { built = s.streams_built; });
  CaptureStderr();
  Duration until_reopened{};
  for (int i = 0; i < 10 && !r->reopen; ++i) {
    time.advance(1050ms);
    until_reopened += 1050ms;
    ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
  }
  ASSERT_TRUE(r->reopen);
  EXPECT_EQ(reopened(), PassEnd::go_on);
  (void)GetCapturedStderr();
  EXPECT_LE(until_reopened, 3150ms);
  fake::with_audio([&](fake::AudioState& s) { EXPECT_EQ(s.streams_built, built + 1); });
}

// At the stop, sound made before it and still on its way is waited for
// and kept; a source that really stopped gets silence up to the stop.
// Both tracks end exactly at the stop.
TEST_F(Loop, the_end_keeps_sound_still_on_its_way_and_fills_a_source_that_stopped) {
  struct Case {
    const char* behaviour;
    bool microphone_late;     // its last 550 ms come during the stop's wait
    bool microphone_stopped;  // it delivers nothing in the last 550 ms
  };
  const Case cases[] = {{"late", true, false}, {"stopped", false, true}};
  for (const Case& c : cases) {
    open();
    const Sources sources;
    for (int i = 0; i < 40; ++i) {
      time.advance(COMMAND_WAIT);
      sources.deliver(1, !(c.microphone_late || c.microphone_stopped) || i < 30);
      ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
    }
    time.advance(COMMAND_WAIT);
    ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::value, Command{Cmd::Stop, time.now()}}),
              PassEnd::commanded);
    const auto stopped_ms = static_cast<uint64_t>((time.clock().now() - r->you->origin) / 1ms);
    std::thread audio = start_thread(time.clock(), [&] {
      if (c.microphone_late) {
        for (int i = 0; i < 11; ++i) ASSERT_TRUE(fake::feed_input(sources.you.data(), 2400));
      }
      ASSERT_TRUE(fake::feed_system_audio({sources.others}));
    });
    close_recording(*r);
    audio.join();
    std::map<std::string, uint64_t> ends;
    for (auto got = pieces.try_recv(); got.ok() && *got.value; got = pieces.try_recv()) {
      ends[(*got.value)->label] = (*got.value)->end_ms;
    }
    EXPECT_EQ(ends["you"], stopped_ms) << c.behaviour;
    EXPECT_EQ(ends["others"], stopped_ms) << c.behaviour;
    EXPECT_EQ(r->you->wall.copy().silence > 0, c.microphone_stopped) << c.behaviour;
    EXPECT_EQ(r->others->wall.copy().silence, 0u) << c.behaviour;
  }
}

// The loop reads a stop at its next pass, which can come late: a cut that
// takes its time, a thread held up. Both tracks end where the stop was
// given, whenever it was read, and the sound made after it is not kept. A
// stop stamped ahead of the pass that reads it ends them at that pass: a
// track cannot end at a moment it has not reached. Nor can a closed command
// channel, which has no moment, end them sooner.
TEST_F(Loop, a_stop_read_late_ends_both_tracks_where_it_was_given) {
  const struct {
    const char* when;
    std::optional<Duration> given;  // since the recording began; none: the channel closed
    Duration ends;                  // where both tracks end
  } cases[] = {
      {"while the loop was held up", 2300ms, 2300ms},
      {"as the pass read it", 3500ms, 3500ms},
      {"ahead of the pass", 3700ms, 3500ms},
      {"never: the channel closed", std::nullopt, 3500ms},
  };
  // Until the stop, quiet tones; after it, loud ones.
  const Sources quiet;
  const Sources loud{tone(2400, 0.9f), tone(2400, 0.9f)};
  for (const auto& c : cases) {
    open();
    const Instant began = time.now();
    // Passes every 50 ms for 2 s; then the loop is held up until the pass
    // at 3.5 s, while the sources go on.
    for (Duration t = COMMAND_WAIT; t <= 3500ms; t += COMMAND_WAIT) {
      time.advance(COMMAND_WAIT);
      (!c.given || t <= *c.given ? quiet : loud).deliver(1);
      if (t <= 2s) {
        ASSERT_EQ(pass(*r, Received<Command>{RecvStatus::timeout, std::nullopt}), PassEnd::go_on);
      }
    }
    const Received<Command> command =
        c.given ? Received<Command>{RecvStatus::value, Command{Cmd::Stop, began + *c.given}}
                : Received<Command>{RecvStatus::disconnected, std::nullopt};
    ASSERT_EQ(pass(*r, command), PassEnd::commanded) << c.when;
    close_recording(*r);

    std::map<std::string, std::vector<Piece>> of;
    for (auto got = pieces.try_recv(); got.ok() && *got.value; got = pieces.try_recv()) {
      of[(*got.value)->label].push_back(std::move(**got.value));
    }
    const auto ends_ms = static_cast<uint64_t>(c.ends / 1ms);
    for (const char* label : {"you", "others"}) {
      SCOPED_TRACE(std::string(c.when) + ", " + label);
      ASSERT_FALSE(of[label].empty());
      EXPECT_EQ(of[label].back().end_ms, ends_ms);
      size_t samples = 0;
      float loudest = 0.0f;
      for (const Piece& p : of[label]) {
        auto audio = decode_wav(p.wav);
        ASSERT_TRUE(audio);
        samples += audio->samples.size();
        for (float s : audio->samples) loudest = std::max(loudest, std::fabs(s));
      }
      EXPECT_EQ(samples, ends_ms * TAKE_RATE / 1000);
      EXPECT_LT(loudest, 0.5f);
    }
  }
}

TEST_F(Loop, the_end_closes_the_sources_cuts_once_more_and_marks_the_end) {
  time.advance(1s);
  r->you->push(tone(48000, 0.3f));
  close_recording(*r);
  EXPECT_EQ(piece_labels(), (std::vector<std::string>{"you", "end"}));
  fake::with_audio([&](fake::AudioState& s) {
    EXPECT_EQ(s.streams_released, 1);
    EXPECT_EQ(s.system_stopped, 1);
  });
}

TEST_F(Loop, an_automatic_end_takes_only_its_own_recording_out_and_tells_stopped) {
  auto recorder = std::make_shared<Recorder>();
  shell.manage(recorder);
  std::thread other([] {});
  recorder->live.with([&](std::optional<Live>& l) {
    l = Live{CmdSender(nullptr), std::string(36, '-'), RecordingThread(std::move(other))};
  });
  std::thread::id other_id =
      recorder->live.with([](std::optional<Live>& l) { return l->thread.id(); });

  end_by_itself(shell);  // a later meeting_start's recording stays
  EXPECT_TRUE(recorder->recording());
  end_by_itself(shell, other_id);
  EXPECT_FALSE(recorder->recording());
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(write_json(all.back()), R"({"state":"stopped"})");
}

TEST_F(Loop, an_event_carries_the_meters_and_the_warning_in_key_order) {
  r->others->push(std::vector<float>(480, 0.01f));
  EXPECT_EQ(step(50ms), PassEnd::go_on);
  auto scripts = fake::scripts(main.view());
  ASSERT_EQ(scripts.size(), 1u);
  // Single precision widened to double: 0.5 computed in floats.
  EXPECT_EQ(scripts[0],
            EVENT_HEAD + R"({"others":0.5000005960464478,"warning":null,"you":0.0})" + EVENT_TAIL);
}

TEST(Record, a_microphone_that_fails_reports_its_text_and_starts_nothing) {
  fake::reset_audio();
  fake::with_audio([](fake::AudioState& s) { s.input_device.reset(); });
  auto shell = fake::make_shell();
  auto main = fake::add_window(shell, "main");
  auto [commands_tx, commands_rx] = channel<Command>();
  auto [started_tx, started_rx] = channel<StartResult>();
  bool uploaded = false;
  FakeClock time;
  record(
      shell, [&](PieceReceiver, OfflineFlag) { uploaded = true; }, std::move(commands_rx),
      std::move(started_tx), time.clock());
  auto got = started_rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->error().message, "No microphone was found.");
  EXPECT_FALSE(uploaded);
  EXPECT_TRUE(fake::scripts(main.view()).empty());
}

TEST(Record, a_commanded_end_drains_the_upload_thread_and_tells_no_stop) {
  fake::reset_audio();
  auto shell = fake::make_shell();
  auto main = fake::add_window(shell, "main");
  auto recorder = std::make_shared<Recorder>();
  shell.manage(recorder);
  recorder->live.with([](std::optional<Live>& l) { l = Live{CmdSender(nullptr), "x", {}}; });
  auto [commands_tx, commands_rx] = channel<Command>();
  auto [started_tx, started_rx] = channel<StartResult>();
  FakeClock time;
  ASSERT_TRUE(commands_tx.send(Command{Cmd::Stop, time.now()}));
  std::vector<std::string> got;
  record(
      shell,
      [&](PieceReceiver pieces, OfflineFlag) {
        for (auto p = pieces.recv(); p.ok(); p = pieces.recv()) {
          if (!*p.value) {
            got.push_back("end");
            return;
          }
          got.push_back((*p.value)->label);
        }
      },
      std::move(commands_rx), std::move(started_tx), time.clock());
  EXPECT_TRUE(started_rx.try_recv().ok());
  EXPECT_EQ(got, std::vector<std::string>{"end"});
  EXPECT_TRUE(recorder->recording());  // a commanded end leaves Recorder to the command
  for (const auto& s : fake::scripts(main.view())) {
    EXPECT_EQ(s.find("stopped"), std::string::npos);
  }
}
