// What a recording costs while it runs, outside its cuts: the 50-ms passes,
// the level events and the capture callbacks, with the real microphone and
// computer-sound capture on the sound server named by PULSE_SERVER
// (scripts/bench starts a throwaway one and plays a tone into its virtual
// microphone and another into its speaker).
//
// It records for 60 s and reads the process's CPU time once a second. The
// seconds around each 15-s cut are left out; the cut has its own benchmark.
// Goal: under 1 % of one core.
//
//   record_bench [seconds]

#include <time.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "meeting/record.h"
#include "platform/fake/fake_shell.h"
#include "sound_server.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds used so far by each thread name of this process ("pulse" is
// the sound server connection's thread, which runs the capture callbacks).
std::map<std::string, double> cpu_by_thread_name() {
  std::map<std::string, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[text.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (!std::getenv("PULSE_SERVER")) {
    std::puts("record_bench: no PULSE_SERVER; skipped");
    return 0;
  }
  // Someone speaks, and the computer plays the others.
  auto voice = sound_test::play_tone(sound_test::MIC_FEED, 440, 0.3, seconds + 30);
  auto others = sound_test::play_tone(sound_test::SPEAKER, 660, 0.2, seconds + 30);
  auto shell = platform::fake::make_shell();
  platform::fake::add_window(shell, "main");
  const platform::Clock clock = platform::system_clock();
  auto [commands_tx, commands_rx] = platform::channel<meeting::Command>();
  auto [started_tx, started_rx] = platform::channel<meeting::StartResult>();
  size_t pieces = 0;
  std::thread recording([&, rx = std::move(commands_rx), tx = std::move(started_tx)]() mutable {
    meeting::record(
        shell,
        [&](meeting::PieceReceiver in, meeting::OfflineFlag) {
          for (auto got = in.recv(); got.ok() && *got.value; got = in.recv()) ++pieces;
        },
        std::move(rx), std::move(tx), clock);
  });
  auto started = started_rx.recv_timeout(std::chrono::seconds(20));
  if (!started.ok() || !*started.value) {
    std::fprintf(stderr, "record_bench: the recording did not start: %s\n",
                 started.ok() ? started.value->error().message.c_str() : "no report");
    (void)commands_tx.send(meeting::Command{meeting::Cmd::Stop, clock.now()});
    recording.join();
    return 1;
  }

  auto threads_before = cpu_by_thread_name();
  auto begun = std::chrono::steady_clock::now();
  double outside = 0, outside_cpu = 0, all_cpu = 0;
  double last = cpu_seconds();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(begun + std::chrono::seconds(s));
    double now = cpu_seconds();
    double used = now - last;
    last = now;
    all_cpu += used;
    // The second that ends just after a cut at 15, 30, 45 s, and the one
    // before it, hold the cut.
    int mod = s % 15;
    if (mod == 0 || mod == 1) continue;
    outside += 1;
    outside_cpu += used;
  }
  auto threads_after = cpu_by_thread_name();
  (void)commands_tx.send(meeting::Command{meeting::Cmd::Stop, clock.now()});
  recording.join();

  size_t events = 0;
  for (const auto& script : platform::fake::scripts(shell.window("main")->view())) {
    if (script.find("zarvomeeting") != std::string::npos) ++events;
  }
  std::printf("recording    %.3f %% of one core outside cuts (%.0f s), %.3f %% with cuts; "
              "%zu events, %zu pieces in %d s (goal: under 1 %%)\n",
              100.0 * outside_cpu / outside, outside, 100.0 * all_cpu / seconds, events, pieces,
              seconds);
  for (const auto& [name, used] : threads_after) {
    std::printf("  thread %-14s %.3f %% of one core, cuts included\n", name.c_str(),
                100.0 * (used - threads_before[name]) / seconds);
  }
  return 0;
}
