#pragma once
// What the sound tests need around the throwaway PulseAudio server that
// scripts/test starts (scripts/pulse-server): skipping without one, taking
// turns on it, playing tones into it, running its command-line clients, and
// measuring what came back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sound_test {

// The test server's devices.
inline constexpr const char* MIC = "mic";            // the default source
inline constexpr const char* MIC_FEED = "mic_feed";  // plays into the microphone "mic"
inline constexpr const char* SPEAKER = "speaker";    // the default output

// A fixture for tests against the server. Skips when none was started;
// otherwise holds the server for the test alone (tests play into the shared
// microphone and restart the server, so they take turns).
class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int lock_fd_ = -1;
};

// A folder of its own in the temporary folder, named `prefix`-XXXXXX, and
// removed with everything in it when this goes away.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process, stopped (SIGTERM) and reaped when this goes away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Runs a command to its end; its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv);
// Runs a command line through the shell; its standard output.
std::string output_of(const std::string& command);

// Plays a sine of `frequency` Hz and peak `amplitude` into `sink` for
// `seconds`, made with sox and played with paplay.
Child play_tone(const char* sink, double frequency, double amplitude, double seconds = 20);

// Stops and starts the server again (the same socket); false when the start
// failed.
bool stop_server();
bool start_server();

// Stops the server's process (SIGSTOP) for the life of this object, as a
// server that stalls does: its socket stays open and nothing answers.
class FrozenServer {
 public:
  FrozenServer();
  ~FrozenServer();
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Polls `ready` every 20 ms up to `limit`; whether it came true.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

double rms(const std::vector<float>& samples);
// From rising zero crossings of `samples` taken at `rate` Hz.
double frequency(const std::vector<float>& samples, double rate);

}  // namespace sound_test
