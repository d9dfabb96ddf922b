// The echo canceller's speed, against the floor its fixed summation order
// sets, and its exactness against the plain transcription:
//   chain        2048 x 240,000 dependent float additions (the floor)
//   adapting     a 15-s chunk that adapts on every sample
//   speech-like  a 15-s chunk of speech-like echo, after one chunk of warm-up
//   alignment    the 1601-lag search over a 15-s chunk
// Each is timed several times; the median is reported. The exit status is 1
// when a fast form does not give the plain form's bits.
//
//   meeting_audio_bench [--runs N] [--simd portable|avx2] [--write-wavs DIR]
//
// --write-wavs writes the speech-like meeting (60 s) as mic.wav and ref.wav
// for tools/cut-replay, then exits.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "meeting/aec.h"
#include "scene.h"

using namespace meeting;

namespace {

constexpr double ADAPTING_GOAL = 1.10;  // x the chain
constexpr double SPEECH_GOAL_MS = 60.0;
constexpr double ALIGN_GOAL_MS = 15.0;

double median_ms(
    int runs, const std::function<void()>& step, const std::function<void()>& setup = [] {}) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    setup();
    auto t0 = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool same_state(const Aec& a, const Aec& b) {
  return same_bits(a.weights, b.weights) && same_bits(a.ref_ring, b.ref_ring) &&
         a.ring_pos == b.ring_pos && a.hold == b.hold && same_bits(a.ring_energy, b.ring_energy) &&
         same_bits(a.fast_power, b.fast_power) && same_bits(a.slow_power, b.slow_power);
}

bool same_samples(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The floor: one serial chain of float additions per sample, reading its
// terms from memory as the filter does.
float chain(const std::vector<float>& terms) {
  float total = 0.0f;
  for (size_t i = 0; i < scene::CHUNK; ++i) {
    const float* p = terms.data() + (i & 1023);
    float y = 0.0f;
    for (size_t k = 0; k < FILTER_TAPS; ++k) y += p[k];
    total += y;
  }
  return total;
}

// An aligned canceller whose reference is `ref`, with the microphone and the
// reference at the same positions.
Aec aligned(const std::vector<float>& ref, uint64_t delay) {
  Aec aec;
  aec.ref_offset = 0;
  aec.echo_delay = delay;
  aec.ref_history = ref;
  aec.ref_total = static_cast<int64_t>(ref.size());
  return aec;
}

struct FilterRun {
  double ms;
  bool exact;
  FilterStats stats;
};

FilterRun time_filter(const Aec& start, std::span<const float> mic, int64_t first, Simd simd,
                      int runs) {
  FilterRun out{};
  Aec aec;
  std::vector<float> chunk;
  out.ms = median_ms(
      runs, [&] { out.stats = filter(aec, chunk, first, simd); },
      [&] {
        aec = start;
        chunk.assign(mic.begin(), mic.end());
      });
  Aec plain = start;
  std::vector<float> plain_chunk(mic.begin(), mic.end());
  filter_plain(plain, plain_chunk, first);
  out.exact = same_state(aec, plain) && same_samples(chunk, plain_chunk);
  return out;
}

void write_float_wav(const std::filesystem::path& path, std::span<const float> x) {
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
  };
  std::string out = "RIFF";
  u32(out, 36 + 4 * x.size());
  out += "WAVEfmt ";
  u32(out, 16);
  u16(out, 3);  // WAVE_FORMAT_IEEE_FLOAT
  u16(out, 1);
  u32(out, scene::RATE);
  u32(out, scene::RATE * 4);
  u16(out, 4);
  u16(out, 32);
  out += "data";
  u32(out, 4 * x.size());
  out.append(reinterpret_cast<const char*>(x.data()), 4 * x.size());
  std::ofstream(path, std::ios::binary) << out;
}

const char* yes_no(bool b) {
  return b ? "yes" : "NO";
}
const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  Simd simd = best_simd();
  std::string wav_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--simd" && i + 1 < argc) {
      std::string name = argv[++i];
      simd = name == "avx2" ? Simd::avx2 : Simd::portable;
    } else if (arg == "--write-wavs" && i + 1 < argc) {
      wav_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--simd portable|avx2] [--write-wavs DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!simd_available(simd)) {
    std::fprintf(stderr, "%s kernels are not supported on this processor\n",
                 simd_name(simd).data());
    return 2;
  }

  // The speech-like meeting: the reference heard again 120 ms late through a
  // 150-ms room, at half level, with a little hiss.
  const size_t total = wav_dir.empty() ? 2 * scene::CHUNK : 4 * scene::CHUNK;
  const auto speech = scene::speech_like(total, 1);
  const auto room = scene::room(2400, 3);
  const auto mic = scene::hear(speech, room, 1920, 0.5f, scene::noise(total, 0.0005f, 2));
  if (!wav_dir.empty()) {
    std::filesystem::create_directories(wav_dir);
    write_float_wav(std::filesystem::path(wav_dir) / "mic.wav", mic);
    write_float_wav(std::filesystem::path(wav_dir) / "ref.wav", speech);
    std::printf("wrote %s/mic.wav and ref.wav (%zu s)\n", wav_dir.c_str(), total / scene::RATE);
    return 0;
  }

  std::printf("kernels: %s, %d runs each, medians\n", simd_name(simd).data(), runs);
  bool exact = true;

  // Chain floor.
  std::vector<float> terms(1024 + FILTER_TAPS);
  for (size_t i = 0; i < terms.size(); ++i) terms[i] = static_cast<float>(i % 7) * 1e-3f;
  volatile float sink = 0.0f;
  const double chain_ms = median_ms(runs, [&] { sink = sink + chain(terms); });
  std::printf("chain        %8.1f ms   2048 x 240,000 dependent float adds\n", chain_ms);

  // Adapting on every sample: white reference, a microphone it never
  // explains, so there is no double talk and always enough energy.
  {
    const auto ref = scene::noise(2 * scene::CHUNK, 0.3f, 11);
    const auto near = scene::noise(scene::CHUNK, 0.3f, 12);
    const FilterRun r = time_filter(aligned(ref, 1600), near, 0, simd, runs);
    exact = exact && r.exact;
    std::printf(
        "adapting     %8.1f ms   %.3fx chain (goal <= %.2fx: %s), bit-exact: %s, %llu of %zu "
        "adapted\n",
        r.ms, r.ms / chain_ms, ADAPTING_GOAL, verdict(r.ms / chain_ms <= ADAPTING_GOAL),
        yes_no(r.exact), static_cast<unsigned long long>(r.stats.adapted), scene::CHUNK);
  }

  // Speech-like: the second chunk, after the first has aligned and adapted.
  {
    Aec warm;
    warm.ref_offset = 0;
    warm.ref_history = speech;
    warm.ref_total = static_cast<int64_t>(speech.size());
    std::span<const float> first(mic.data(), scene::CHUNK);
    std::span<const float> second(mic.data() + scene::CHUNK, scene::CHUNK);

    std::optional<uint64_t> delay;
    std::vector<double> corr;
    const double align_ms = median_ms(runs, [&] { delay = align(warm, first, 0, simd); });
    const bool align_exact = delay == align_plain(warm, first, 0);
    exact = exact && align_exact;
    char found[32] = "none";
    if (delay)
      std::snprintf(found, sizeof found, "%.2f ms", (static_cast<double>(*delay) - 1600.0) / 16.0);
    std::printf("alignment    %8.1f ms   (goal <= %.0f ms: %s), bit-exact: %s, delay %s\n",
                align_ms, ALIGN_GOAL_MS, verdict(align_ms <= ALIGN_GOAL_MS), yes_no(align_exact),
                found);
    // The correlations themselves, every one of the 1601.
    std::vector<float> mic_d, seg_d;
    for (size_t i = 0; i < scene::CHUNK; i += 4) {
      mic_d.push_back(first[i]);
      seg_d.push_back(hist(warm, 1600 + static_cast<int64_t>(i)));
    }
    const auto fast_corr = correlations(mic_d, seg_d, simd);
    const auto plain_corr = correlations_plain(mic_d, seg_d);
    const bool corr_exact =
        std::memcmp(fast_corr.data(), plain_corr.data(), fast_corr.size() * 8) == 0;
    exact = exact && corr_exact;
    std::printf("             all 1601 correlations bit-exact: %s\n", yes_no(corr_exact));
    if (!delay) {
      std::printf("speech-like  alignment failed, not measured\n");
      return 1;
    }

    warm.echo_delay = delay;
    std::vector<float> chunk(first.begin(), first.end());
    filter(warm, chunk, 0, simd);
    const FilterRun r = time_filter(warm, second, static_cast<int64_t>(scene::CHUNK), simd, runs);
    exact = exact && r.exact;
    std::printf(
        "speech-like  %8.1f ms   (goal <= %.0f ms: %s), bit-exact: %s, %llu adapted, %llu shared\n",
        r.ms, SPEECH_GOAL_MS, verdict(r.ms <= SPEECH_GOAL_MS), yes_no(r.exact),
        static_cast<unsigned long long>(r.stats.adapted),
        static_cast<unsigned long long>(r.stats.shared));

    // The same chunk through the whole cut: both takes (48 to 16 kHz), the
    // peak, the filter, the trimming, gate, gain and both WAV encodings.
    platform::FakeClock you_time, others_time;
    std::shared_ptr<Track> you, others;
    Aec aec;
    auto [sender, receiver] = platform::channel<std::optional<Piece>>();
    std::vector<float> block;
    // Each track fed as its sound comes in, on a clock of its own.
    auto feed48 = [&](Track& track, platform::FakeClock& time, std::span<const float> x16k) {
      for (size_t at = 0; at < x16k.size(); at += 160) {
        block.clear();
        for (size_t i = at; i < std::min(at + 160, x16k.size()); ++i)
          block.insert(block.end(), 3, x16k[i]);
        time.advance(std::chrono::milliseconds(10));
        track.push(block);
      }
    };
    const double cut_ms = median_ms(
        runs, [&] { cut(*you, *others, aec, sender); },
        [&] {
          while (receiver.try_recv().ok()) {
          }
          you = Track::create("you", you_time.clock());
          others = Track::create("others", others_time.clock());
          feed48(*you, you_time, second);
          feed48(*others, others_time, std::span(speech).subspan(scene::CHUNK, scene::CHUNK));
          aec = warm;
          // The reference of this chunk arrives with it, in the cut.
          aec.ref_history.resize(scene::CHUNK);
          aec.ref_total = static_cast<int64_t>(scene::CHUNK);
          aec.mic_total = static_cast<int64_t>(scene::CHUNK);
        });
    std::printf(
        "speech cut   %8.1f ms   the whole cut of that chunk, 2 pieces (%s kernels, as the cut "
        "picks)\n",
        cut_ms, simd_name(best_simd()).data());
  }
  (void)sink;
  std::printf("bit-exact against the plain transcription: %s\n", yes_no(exact));
  return exact ? 0 : 1;
}
