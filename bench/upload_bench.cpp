// The upload queue's costs:
//   body     building one piece's request body (the "audio" action of a
//            480,044-byte WAV, written out) against a plain base64 encode of
//            the same bytes in the same run. Goal: at most 2x.
//   offline  the process's memory while 30 minutes of pieces (two every 15 s)
//            wait because the service cannot be reached, on a simulated
//            clock. Goal: growth at most the memory bound plus 32 MB.
// Medians of several runs are reported; nothing is asserted.
//
//   upload_bench [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meeting/upload.h"
#include "platform/channel.h"

using namespace meeting;
using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr size_t PIECE_BYTES = 480044;
constexpr double BODY_GOAL = 2.0;
constexpr double OFFLINE_SLACK_MB = 32.0;

double median_ms(int runs, const std::function<void()>& step) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// kB from /proc/self/status, e.g. "VmRSS" or "VmHWM".
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
  }
  return -1;
}

Piece make_piece(uint64_t n, std::mt19937& random) {
  Piece p;
  p.wav.resize(PIECE_BYTES);
  for (auto& b : p.wav) b = static_cast<uint8_t>(random());
  p.label = n % 2 ? "others" : "you";
  p.start_ms = n / 2 * 15000;
  p.end_ms = p.start_ms + 15000;
  return p;
}

void body(int runs) {
  std::mt19937 random(1);
  const Piece piece = make_piece(0, random);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  size_t sink = 0;
  const double encode = median_ms(runs, [&] { sink += base64(piece.wav).size(); });
  const double build =
      median_ms(runs, [&] { sink += action_text(audio_action(id, piece)).size(); });
  std::printf("body         base64 %.3f ms, body %.3f ms: %.2fx (goal <= %.1fx) %s\n", encode,
              build, build / encode, BODY_GOAL, build / encode <= BODY_GOAL ? "met" : "NOT met");
  if (sink == 0) std::puts("");
}

void offline() {
  FakeClock fake;
  Clock clock = fake.clock();
  auto me = participate(clock);
  std::string tmpl = (fs::temp_directory_path() / "upload-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  const fs::path spool = fs::path(tmpl) / "spool";
  // Nothing listens on port 1: every post fails at once, as when offline.
  Sender2 sender{"https://127.0.0.1:1", "token", "0f8fad5b-d9cb-469f-a165-70867728950e",
                 http::make_client()};
  auto offline = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<std::optional<Piece>>();
  const double before = status_mb("VmRSS");
  std::thread thread = start_thread(clock, [&, rx = std::move(rx)]() mutable {
    sending(sender, std::move(rx), offline, clock, spool);
  });
  std::mt19937 random(2);
  const int pieces = 30 * 60 / 15 * 2;
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < pieces; ++n) {
    tx.send(make_piece(static_cast<uint64_t>(n), random));
    clock.sleep(std::chrono::milliseconds(7500));
  }
  clock.sleep(std::chrono::milliseconds(1));
  const double peak = status_mb("VmHWM");
  const double now = status_mb("VmRSS");
  size_t on_disk = 0, files = 0;
  for (auto& e : fs::recursive_directory_iterator(spool)) {
    if (e.is_regular_file()) {
      on_disk += e.file_size();
      ++files;
    }
  }
  const double bound_mb = MEMORY_BOUND / 1048576.0;
  std::printf(
      "offline      %d pieces in 30 min (simulated, %.1f s real), offline flag %s: memory %.1f MB "
      "before, %.1f MB after, peak %.1f MB; growth %.1f MB (goal <= %.0f + %.0f MB) %s; "
      "%zu pieces (%.1f MB) spooled\n",
      pieces, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      offline->load() ? "set" : "clear", before, now, peak, peak - before, bound_mb,
      OFFLINE_SLACK_MB, peak - before <= bound_mb + OFFLINE_SLACK_MB ? "met" : "NOT met", files,
      on_disk / 1048576.0);
  tx.send(std::nullopt);
  idle(clock, [&] { thread.join(); });
  std::printf("offline      after the drain: %s\n", fs::exists(spool) && !fs::is_empty(spool)
                                                        ? "pieces LEFT on disk"
                                                        : "nothing left on disk");
  fs::remove_all(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 51;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  body(runs);
  offline();
  return 0;
}
