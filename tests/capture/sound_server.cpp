/*
 * Gives the tests access to a PulseAudio test server. The server is found through the environment,
 * which a static initializer fills from a build-time folder before main runs. Tests in separate
 * processes are serialized with an flock on a file in that folder. Child programs (pactl, sox,
 * paplay, the server script) are spawned with their output sent to /dev/null. The server can be
 * frozen with SIGSTOP through its pid file. Small measures of sample blocks and a self-removing
 * temporary folder complete the helpers.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sound_test {

namespace {

// Treats an empty variable like an unset one, returning nullptr for both.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The strings' c_str pointers stay valid because `argv` outlives the call. posix_spawnp searches
// PATH for argv[0], and any failure returns -1.
int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The clients' chatter would only clutter the test's output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Retries on EINTR. Any other waitpid error, or a child ended by a signal, gives -1.
int reap(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Under ctest the fixture has started a server in a folder fixed at build
// time; a server named by the environment (scripts/bench) comes first. Set
// before main, while no thread can read the environment.
const bool FIXTURE_SERVER = [] {
#ifdef ZARVO_TEST_PULSE_DIR
  namespace fs = std::filesystem;
  // The error_code overload keeps `exists` from throwing; an error counts as no fixture.
  std::error_code ec;
  // The folder's server.pa stays while the fixture lasts, also while a test
  // restarts the server (and its socket is briefly gone).
  if (env("ZARVO_PULSE_DIR") || !fs::exists(fs::path(ZARVO_TEST_PULSE_DIR) / "server.pa", ec)) {
    return false;
  }
  ::setenv("PULSE_SERVER", "unix:" ZARVO_TEST_PULSE_DIR "/run/pulse/native", 1);
  ::setenv("PULSE_COOKIE", ZARVO_TEST_PULSE_DIR "/cookie", 1);
  ::setenv("ZARVO_PULSE_DIR", ZARVO_TEST_PULSE_DIR, 1);
  ::setenv("ZARVO_PULSE_SERVER_SCRIPT", ZARVO_TEST_PULSE_SCRIPT, 1);
  return true;
#else
  return false;
#endif
}();

}  // namespace

void SoundServerTest::SetUp() {
  if (!env("PULSE_SERVER") || !env("ZARVO_PULSE_DIR")) {
    GTEST_SKIP() << "no test sound server; run the tests with ctest, which starts one";
    return;
  }
  auto lock = std::filesystem::path(env("ZARVO_PULSE_DIR")) / "tests.lock";
  // O_CLOEXEC matters because an flock belongs to the open file: a spawned child, such as a
  // restarted server, would otherwise hold the lock after this test closed its copy.
  lock_fd_ = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd_, 0) << lock;
  // Blocks until any other test process has closed its lock file.
  ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
  // A test that stopped the server and failed before starting it again must
  // not take the next one down with it.
  if (run({"pactl", "info"}) != 0) {
    // Failing here fails the test instead of running it against no server.
    ASSERT_TRUE(start_server());
  }
}

void SoundServerTest::TearDown() {
  // Closing the descriptor drops the flock taken in SetUp.
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

// A failed spawn leaves pid_ at -1: the expectation marks the test failed, and the destructor does
// nothing.
Child::Child(const std::vector<std::string>& argv) : pid_(spawn(argv)) {
  EXPECT_GT(pid_, 0) << "cannot run " << argv[0];
}

// SIGTERM and then a blocking reap, so the child is gone and not a zombie when this returns.
Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(pid_);
}

int run(const std::vector<std::string>& argv) {
  int pid = spawn(argv);
  return pid > 0 ? reap(pid) : -1;
}

// Collects all output up to end of file and ignores the exit status. The result is empty when
// popen fails.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

Child play_tone(const char* sink, double frequency, double amplitude, double seconds) {
  auto dir = std::filesystem::path(env("ZARVO_PULSE_DIR") ? env("ZARVO_PULSE_DIR") : "/tmp");
  // The name uses the values truncated to int, so a 440.7 Hz tone lasting 30.9 s is named like a
  // 440 Hz tone lasting 30 s.
  auto file = (dir / ("tone-" + std::to_string(static_cast<int>(frequency)) + "-" +
                      std::to_string(static_cast<int>(amplitude * 1000)) + "-" +
                      std::to_string(static_cast<int>(seconds)) + ".wav"))
                  .string();
  // sox runs only when no file of that name exists; later calls reuse it.
  if (!std::filesystem::exists(file)) {
    EXPECT_EQ(run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", file,
                   "synth", std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                   std::to_string(amplitude)}),
              0)
        << "sox could not make " << file;
  }
  return Child({"paplay", "-d", sink, file});
}

// Gives false when no server script is named.
bool stop_server() {
  const char* script = env("ZARVO_PULSE_SERVER_SCRIPT");
  return script && run({script, "stop", env("ZARVO_PULSE_DIR")}) == 0;
}

bool start_server() {
  const char* script = env("ZARVO_PULSE_SERVER_SCRIPT");
  return script && run({script, "start", env("ZARVO_PULSE_DIR")}) == 0;
}

// pid_ is set only when SIGSTOP succeeded, so the destructor continues only a process this object
// stopped.
FrozenServer::FrozenServer() {
  const char* dir = env("ZARVO_PULSE_DIR");
  if (!dir) return;
  std::ifstream file(std::filesystem::path(dir) / "daemon.pid");
  int pid = -1;
  if (file >> pid && pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

FrozenServer::~FrozenServer() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Tests `ready` before any sleep. It gives false only once the limit has passed with `ready` still
// false, after 20 ms sleeps between tries.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double rms(const std::vector<float>& samples) {
  // An empty block measures 0 rather than dividing by zero.
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Counts negative-to-non-negative crossings, one per cycle. For example, 440 of them in 48000
// samples at a rate of 48000 give 440 Hz.
double frequency(const std::vector<float>& samples, double rate) {
  size_t rising = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++rising;
  }
  return samples.empty() ? 0
                         : static_cast<double>(rising) * rate / static_cast<double>(samples.size());
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  auto pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the XXXXXX in the string's own buffer, which becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for " + prefix);
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code form keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sound_test
