// What a recording loses of its sound while the machine is busy: every
// core kept busy by a loop at the recorder's own priority (the default nice
// level), so that the recorder's threads wait their turn as they do on a
// loaded desktop. The sound server keeps what a stream captured until the
// recorder reads it; a recorder that reads late loses nothing, so the goal
// is no tone lost at all.
//
// The recording runs in a process of its own (tests/capture, the pause
// test's recording_process) on the sound server named by PULSE_SERVER
// (scripts/bench starts a throwaway one), while a tone plays into its
// virtual microphone and another into its speaker. Its pieces are measured
// as the pause test measures them: ms of silence inside each tone
// (tests/capture/pieces.h).
//
//   busy_record_bench [seconds]    (60 by default)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pieces.h"
#include "recording_process.h"
#include "sound_server.h"

namespace {

// Spins until `stop`; the volatile counter keeps the loop from being
// optimised away.
void spin(const std::atomic<bool>& stop) {
  volatile unsigned long turns = 0;
  while (!stop.load(std::memory_order_relaxed)) turns = turns + 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!std::getenv("PULSE_SERVER")) {
    std::puts("busy_record_bench: no PULSE_SERVER; skipped");
    return 0;
  }
  auto pattern = (std::filesystem::temp_directory_path() / "zarvo-busy-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("busy_record_bench: mkdtemp");
    return 1;
  }
  const std::string folder = pattern;

  auto voice = sound_test::play_tone(sound_test::MIC_FEED, 440, 0.3, seconds + 30);
  auto others = sound_test::play_tone(sound_test::SPEAKER, 660, 0.2, seconds + 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  sound_test::RecordingProcess recording(folder);
  if (!recording.started()) {
    std::fprintf(stderr, "busy_record_bench: the recording did not start: %s\n",
                 recording.failure().c_str());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) busy.emplace_back(spin, std::cref(stop));

  std::this_thread::sleep_until(recording.begun() + std::chrono::seconds(seconds));
  recording.stop();
  stop = true;
  for (auto& t : busy) t.join();
  const int status = recording.wait();
  const double stop_s =
      std::chrono::duration<double>(recording.stopped_at() - recording.origin()).count();

  std::printf("busy record  %d s with %u busy threads at the same priority; stop at %.3f s%s\n",
              seconds, cores, stop_s, status == 0 ? "" : " (the recording process failed)");
  for (const char* label : {"you", "others"}) {
    const auto pieces = sound_test::read_pieces(folder, label);
    const auto gaps = sound_test::tone_gaps(pieces);
    double lost = 0;
    for (const auto& gap : gaps) lost += gap.ms;
    const std::string gap = sound_test::gap_in(pieces);
    std::printf("  %-6s %.0f ms of tone lost (goal: 0) in %zu runs%s%s; ends at %.3f s%s%s\n",
                label, lost, gaps.size(), gaps.empty() ? "" : ":", sound_test::listed(gaps).c_str(),
                pieces.empty() ? 0.0 : static_cast<double>(pieces.back().end_ms) / 1000,
                gap.empty() ? "" : "; ", gap.c_str());
  }
  std::filesystem::remove_all(folder);
  return status == 0 ? 0 : 1;
}
