// What the audio callbacks cost per 10-ms block (convert, mix down,
// resample, append), what one poll of the call watcher costs, and what the
// whole capture costs per second of recording.
//
// The poll and the whole capture run against the sound server named by
// PULSE_SERVER (scripts/bench starts a test server); without one they are
// skipped.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "meeting/calls/calls.h"
#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/fake/fake_shell.h"
#include "platform/system_audio.h"

using namespace std::chrono_literals;

namespace {

// The recorder drains its tracks every 15 s; so does the bench, outside
// the timing, so that the track stays the size it has in a recording.
constexpr int64_t BLOCKS_PER_CUT = 1500;

template <class Sample>
std::vector<Sample> tone_block(size_t frames, uint16_t channels, uint32_t rate) {
  std::vector<Sample> block(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    double v = 0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / rate);
    for (size_t c = 0; c < channels; ++c) {
      if constexpr (std::is_same_v<Sample, int16_t>) {
        block[f * channels + c] = static_cast<int16_t>(v * 32767);
      } else {
        block[f * channels + c] = static_cast<float>(v);
      }
    }
  }
  return block;
}

template <class Sample>
void mic_block(benchmark::State& state, uint16_t channels, uint32_t rate) {
  auto track = meeting::Track::create("you", platform::system_clock());
  auto block = tone_block<Sample>(rate / 100, channels, rate);
  int64_t n = 0;
  for (auto _ : state) {
    meeting::mic_data(*track, channels, rate, std::span<const Sample>(block));
    if (++n % BLOCKS_PER_CUT == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(track->take());
      state.ResumeTiming();
    }
  }
  state.SetLabel("one 10-ms block");
}

void BM_mic_i16_stereo_44100(benchmark::State& state) {
  mic_block<int16_t>(state, 2, 44100);
}
void BM_mic_f32_stereo_48000(benchmark::State& state) {
  mic_block<float>(state, 2, 48000);
}
void BM_mic_f32_mono_48000(benchmark::State& state) {
  mic_block<float>(state, 1, 48000);
}

void BM_computer_sound_f32_stereo_48000(benchmark::State& state) {
  auto track = meeting::Track::create("others", platform::system_clock());
  auto left = tone_block<float>(480, 1, 48000);
  std::vector<std::vector<float>> channels{left, left};
  int64_t n = 0;
  for (auto _ : state) {
    meeting::system_data(*track, channels);
    if (++n % BLOCKS_PER_CUT == 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(track->take());
      state.ResumeTiming();
    }
  }
  state.SetLabel("one 10-ms block");
}

void BM_call_watcher_poll(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("no sound server (run scripts/bench)");
    return;
  }
  auto shell = platform::fake::make_shell();
  platform::FakeClock time;  // the 3-s sleep between polls costs nothing here
  calls::WatchState watch;
  for (auto _ : state) calls::watch_pass(watch, shell, time.clock());
  state.SetLabel("list the captures, name the call app, apply the rules");
}

// Runs a command line; its first line of output.
std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
    ::pclose(pipe);
  }
  return out.substr(0, out.find('\n'));
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The capture alone, as a recording runs it: the microphone and the
// computer's sound delivered into their tracks by the real sound server,
// with a tone playing into each. Reported: this process's CPU time (every
// thread: the sound server's callbacks, the capture's own threads) per
// second of recording, over ZARVO_CAPTURE_SECONDS (60 by default). The
// tracks are drained every 15 s as the cut would; that draining is left
// out, since it belongs to the cut.
void BM_capture_cpu_per_second(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("no sound server (run scripts/bench)");
    return;
  }
  const char* seconds_env = std::getenv("ZARVO_CAPTURE_SECONDS");
  const double seconds = seconds_env ? std::atof(seconds_env) : 60.0;
  std::string voice = first_line_of("pactl load-module module-sine sink=mic_feed frequency=440");
  std::string others = first_line_of("pactl load-module module-sine sink=speaker frequency=1000");
  auto you_track = meeting::Track::create("you", platform::system_clock());
  auto others_track = meeting::Track::create("others", platform::system_clock());
  for (auto _ : state) {
    auto mic = meeting::open_mic(you_track, false);
    auto capture = meeting::system_capture(others_track);
    if (!mic || !capture) {
      state.SkipWithError(!mic ? mic.error().message.c_str() : "the computer sound did not start");
      break;
    }
    double cpu = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    double from = process_cpu_seconds();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 15s));
      cpu += process_cpu_seconds() - from;
      benchmark::DoNotOptimize(you_track->take());
      benchmark::DoNotOptimize(others_track->take());
      from = process_cpu_seconds();
    }
    platform::stop_system_audio(*capture);
    state.counters["cpu_ms_per_s"] = cpu * 1000.0 / seconds;
    state.counters["percent_of_a_core"] = cpu * 100.0 / seconds;
  }
  if (!voice.empty()) first_line_of("pactl unload-module " + voice);
  if (!others.empty()) first_line_of("pactl unload-module " + others);
  state.SetLabel("microphone and computer sound into tracks, cuts left out");
}

}  // namespace

BENCHMARK(BM_mic_i16_stereo_44100);
BENCHMARK(BM_mic_f32_stereo_48000);
BENCHMARK(BM_mic_f32_mono_48000);
BENCHMARK(BM_computer_sound_f32_stereo_48000);
BENCHMARK(BM_call_watcher_poll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture_cpu_per_second)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
