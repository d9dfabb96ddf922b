// What the audio callbacks cost per 10-ms block (convert, mix down,
// resample, append), and what one poll of the call watcher costs.
//
// The poll runs against the sound server named by PULSE_SERVER (scripts/bench
// starts a test server); without one it is skipped.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "meeting/calls/calls.h"
#include "meeting/computer_sound.h"
#include "meeting/mic.h"
#include "platform/fake/fake_shell.h"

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

}  // namespace

BENCHMARK(BM_mic_i16_stereo_44100);
BENCHMARK(BM_mic_f32_stereo_48000);
BENCHMARK(BM_mic_f32_mono_48000);
BENCHMARK(BM_computer_sound_f32_stereo_48000);
BENCHMARK(BM_call_watcher_poll)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
