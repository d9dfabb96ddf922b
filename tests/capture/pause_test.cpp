// The recording's own process paused (SIGSTOP, then SIGCONT), as a loaded
// or briefly suspended machine does, while the sound server runs on. The
// server keeps what the streams captured meanwhile and hands it over as a
// burst on resume; a recording that reads it all has lost nothing, so both
// tones must come out whole, with no silence standing in for the pause.
//
// Each case is a recording in a process of its own (recording_process.h),
// all of them at once on one microphone and one speaker: a pause stops
// only its own process, so the cases cannot disturb one another, and the
// whole table takes one recording's time (20 s) instead of one per case.
// Cases made separately would also leave no doubt about which pause a
// silence belongs to, but cost seven times as long, also in the sanitizer
// run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pieces.h"
#include "recording_process.h"
#include "sound_server.h"

using namespace sound_test;
using namespace std::chrono_literals;

namespace {

struct Pause {
  const char* name;
  double at;       // s after the passes began (the 15-s cut counts from there)
  double seconds;  // 0: not paused
};

// Between cuts, and across the first cut (at 15 s): then the cut falls due
// while the process stands still and is made as it resumes, racing the
// burst. The recording without a pause shows that the setting itself
// loses nothing.
constexpr Pause PAUSES[] = {
    {"no pause", 0, 0},
    {"a pause of 0.2 s at 5 s", 5, 0.2},
    {"a pause of 1 s at 5 s", 5, 1},
    {"a pause of 3 s at 5 s", 5, 3},
    {"a pause of 0.2 s across the cut", 14.9, 0.2},
    {"a pause of 1 s across the cut", 14.5, 1},
    {"a pause of 3 s across the cut", 14.5, 3},
};
// Past the last resume (17.5 s), and not within 1.5 s after the cut: the
// loop notices a stop once the cut it is making is done, which takes over
// a second on a sanitizer build.
constexpr double STOP_AT = 20;
// At most this much silence in a track, in all.
constexpr double SILENCE_LIMIT_MS = 20;

using Instant = RecordingProcess::Instant;

Instant after(Instant t, double seconds) {
  return t + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Step {
  Instant when;
  std::function<void()> act;
};

class PausedRecording : public SoundServerTest {
 protected:
  ScratchFolder scratch_{"zarvo-pause"};
  const std::string& folder_ = scratch_.path();
};

}  // namespace

TEST_F(PausedRecording, keeps_both_tones_whole_and_the_tracks_in_step) {
  Child you_tone = play_tone(MIC_FEED, 440, 0.3, 30);
  Child others_tone = play_tone(SPEAKER, 660, 0.2, 30);
  std::this_thread::sleep_for(300ms);

  std::vector<std::unique_ptr<RecordingProcess>> recordings;
  std::vector<std::string> folders;
  for (size_t i = 0; i < std::size(PAUSES); ++i) {
    folders.push_back(folder_ + "/" + std::to_string(i));
    std::filesystem::create_directory(folders.back());
    recordings.push_back(std::make_unique<RecordingProcess>(folders.back()));
    ASSERT_TRUE(recordings.back()->started()) << recordings.back()->failure();
  }

  std::vector<Step> steps;
  for (size_t i = 0; i < std::size(PAUSES); ++i) {
    RecordingProcess& r = *recordings[i];
    const Pause& p = PAUSES[i];
    if (p.seconds > 0) {
      steps.push_back({after(r.begun(), p.at), [&r] { r.pause(); }});
      steps.push_back({after(r.begun(), p.at + p.seconds), [&r] { r.resume(); }});
    }
    steps.push_back({after(r.begun(), STOP_AT), [&r] { r.stop(); }});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.when < b.when; });
  for (const Step& step : steps) {
    std::this_thread::sleep_until(step.when);
    step.act();
  }
  for (auto& r : recordings) EXPECT_EQ(r->wait(), 0) << "the recording process failed";

  for (size_t i = 0; i < std::size(PAUSES); ++i) {
    SCOPED_TRACE(PAUSES[i].name);
    const RecordingProcess& r = *recordings[i];
    const double stop_ms = ms_between(r.origin(), r.stopped_at());
    const auto you = read_pieces(folders[i], "you");
    const auto others = read_pieces(folders[i], "others");
    double silent[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      const auto& track = t == 0 ? you : others;
      const auto runs = tone_gaps(track);
      for (const Silence& run : runs) silent[t] += run.ms;
      std::printf("[ measured ] %s, %s: %.0f ms silent (%.0f ms of exact zeros):%s\n",
                  PAUSES[i].name, t == 0 ? "you" : "others", silent[t],
                  silence_ms(tone_span(track), 0), listed(runs).c_str());
    }
    std::printf("  stop at %.3f s; you:%s; others:%s\n", stop_ms / 1000, listed(you).c_str(),
                listed(others).c_str());

    for (const auto* track : {&you, &others}) {
      const char* label = track == &you ? "you" : "others";
      EXPECT_EQ(gap_in(*track), "") << label;
      if (track->empty()) {
        ADD_FAILURE() << label << ": no piece";
        continue;
      }
      EXPECT_NEAR(static_cast<double>(track->back().end_ms), stop_ms, 200)
          << label << " does not end at the stop";
    }
    EXPECT_LE(silent[0], SILENCE_LIMIT_MS) << "silence in the microphone's tone";
    EXPECT_LE(silent[1], SILENCE_LIMIT_MS) << "silence in the computer's tone";
    EXPECT_EQ(you.size(), others.size());
    for (size_t k = 0; k < std::min(you.size(), others.size()); ++k) {
      EXPECT_NEAR(static_cast<double>(you[k].start_ms), static_cast<double>(others[k].start_ms),
                  200)
          << "piece " << k;
    }
  }
}
