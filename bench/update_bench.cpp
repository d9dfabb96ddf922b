// Update download benchmark: the update routine's download and signature
// check of a 100 MB archive over HTTPS on loopback (the stand-in's update
// routes), against `curl` fetching the same file plus `minisign -V`
// checking it, in the same run. It reports; it asserts nothing.
//
// Goals: at most 1.2x the time of curl + minisign; peak memory at most the
// archive's size plus 16 MB; at most 99 progress scripts in the page.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "main/update.h"
#include "platform/fake/fake_shell.h"
#include "tools.h"  // tests/update: real minisign, the stand-in's update routes

using namespace update_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t ARCHIVE_BYTES = size_t{100} << 20;

struct Outcome {
  double ms = 0;
  long peak_kb = 0;
  int progress_scripts = -1;  // whole hundredths between 0 and 1
  bool ok = false;
};

// The routine in a child process of its own, so that its peak memory is
// its own: a silent run with the real client; the install only takes the
// bytes, since the archive is not an application.
Outcome ours(const UpdateServer& server, const KeyPair& key, const std::string& signature) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto shell = platform::fake::make_shell();
    shell.manage(std::make_shared<app::Ready>());
    auto main = platform::fake::add_window(shell, "main");
    platform::UpdateSettings s;
    s.endpoint = server.url("/desktop/latest.json");
    s.public_key = key.public_text();
    s.current = config::SemVer::parse("0.1.32").value();
    s.trust = {"localhost", server.cert};
    auto client = platform::make_update_client(s);
    client.install = [](const platform::Update&, platform::Bytes) { return platform::Status{}; };
    shell.manage(std::make_shared<platform::UpdateClient>(client));
    (void)signature;
    app::update(shell, false);
    auto scripts = platform::fake::scripts(main.view());
    int hundredths = 0;
    for (const auto& script : scripts)
      if (script.find("done:0.") != std::string::npos) ++hundredths;
    bool ok = !scripts.empty() && scripts.back().find("done:1}") != std::string::npos;
    int answer[2] = {hundredths, ok ? 1 : 0};
    (void)!::write(pipefd[1], answer, sizeof answer);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int answer[2] = {-1, 0};
  (void)!::read(pipefd[0], answer, sizeof answer);
  ::close(pipefd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome o;
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  o.peak_kb = usage.ru_maxrss;
  o.progress_scripts = answer[0];
  o.ok = answer[1] == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

Outcome theirs(const UpdateServer& server, const KeyPair& key, const fs::path& dir) {
  fs::path out = dir / "curl-copy.tar.gz";
  auto start = Clock::now();
  bool ok = run({"curl", "-sSf", "--cacert", server.cert, "-o", out,
                 server.url("/desktop/files/zarvo-email.tar.gz")}) == 0 &&
            run({"minisign", "-Vq", "-p", key.public_file, "-m", out, "-x",
                 (dir / "serve" / "zarvo-email.tar.gz.minisig").string()}) == 0;
  Outcome o;
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  o.ok = ok;
  fs::remove(out);
  return o;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  TempDir tmp;
  fs::create_directories(tmp.path / "serve");
  auto key = make_key(tmp.path);
  {
    std::string archive(ARCHIVE_BYTES, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= archive.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&archive[i], &v, 8);
    }
    write_file(tmp.path / "serve" / "zarvo-email.tar.gz", archive);
  }
  std::string signature = sign(key, tmp.path / "serve" / "zarvo-email.tar.gz", false,
                               platform::release_comment("1.4.0"));
  UpdateServer server(tmp.path / "serve");
  write_file(tmp.path / "serve" / "latest.json",
             R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":")" +
                 server.url("/desktop/files/zarvo-email.tar.gz") + R"(","signature":")" +
                 base64(signature) + R"("}}})");

  std::vector<double> our_ms, their_ms;
  long peak_kb = 0;
  int scripts = 0;
  bool all_ok = true;
  // A warm-up round of each, then five measured rounds, interleaved.
  (void)ours(server, key, signature);
  (void)theirs(server, key, tmp.path);
  for (int round = 0; round < 5; ++round) {
    auto a = ours(server, key, signature);
    auto b = theirs(server, key, tmp.path);
    all_ok = all_ok && a.ok && b.ok;
    our_ms.push_back(a.ms);
    their_ms.push_back(b.ms);
    peak_kb = std::max(peak_kb, a.peak_kb);
    scripts = std::max(scripts, a.progress_scripts);
  }
  std::sort(our_ms.begin(), our_ms.end());
  std::sort(their_ms.begin(), their_ms.end());
  double ours_median = our_ms[our_ms.size() / 2], theirs_median = their_ms[their_ms.size() / 2];
  double peak_mb = static_cast<double>(peak_kb) / 1024;
  double limit_mb = static_cast<double>(ARCHIVE_BYTES >> 20) + 16;
  std::printf("update download + verify of %zu MB over loopback HTTPS (median of 5)\n",
              ARCHIVE_BYTES >> 20);
  std::printf("  ours                %8.1f ms\n", ours_median);
  std::printf("  curl + minisign -V  %8.1f ms\n", theirs_median);
  std::printf("  ratio               %8.2f   (goal <= 1.20) %s\n", ours_median / theirs_median,
              ours_median <= 1.2 * theirs_median ? "met" : "MISSED");
  std::printf("  peak memory         %8.1f MB (goal <= %.0f MB) %s\n", peak_mb, limit_mb,
              peak_mb <= limit_mb ? "met" : "MISSED");
  std::printf("  progress scripts    %8d    (goal <= 99) %s\n", scripts,
              scripts <= 99 ? "met" : "MISSED");
  if (!all_ok) std::printf("  a round failed: the numbers above are not valid\n");
  return all_ok ? 0 : 1;
}
