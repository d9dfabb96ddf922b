#pragma once
// A recording in a process of its own (the recording_process program beside
// the tests), so that a test can pause the whole recording process with
// SIGSTOP, as a loaded or suspended machine does, while the sound server
// goes on. The program records as the app does, on the real sound server
// named by PULSE_SERVER with the shell's double, and writes each piece
// into a folder (pieces.h) instead of uploading it.
//
// Its standard input is the stop: the recording ends when the input closes.
// Its standard output says once when it has started:
//   started <origin> <begin>\n
// with the tracks' time zero and the start of the passes (the 15-s cuts
// count from there) in ns of the machine's monotonic clock, which this
// process shares; or "failed <why>\n".

#include <chrono>
#include <string>

namespace sound_test {

class RecordingProcess {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Starts a recording into `folder` and waits up to 20 s for it to say it
  // started.
  explicit RecordingProcess(const std::string& folder);
  // Lets it go on if paused, stops it and waits for it, killing it when it
  // takes more than 20 s.
  ~RecordingProcess();
  RecordingProcess(const RecordingProcess&) = delete;
  RecordingProcess& operator=(const RecordingProcess&) = delete;

  // Whether it started; otherwise `failure` says why.
  bool started() const { return started_; }
  const std::string& failure() const { return failure_; }
  Instant origin() const { return origin_; }
  Instant begun() const { return begun_; }

  // SIGSTOP and SIGCONT of the recording's process.
  void pause();
  void resume();

  // Closes its input: the recording ends at its next pass.
  void stop();
  // When `stop` closed its input.
  Instant stopped_at() const { return stopped_at_; }
  // Waits up to `limit` for its end after `stop`: its exit status, or -1
  // when it did not end (it is killed then) or ended by a signal.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int input_ = -1;  // the write end of its standard input
  bool started_ = false;
  bool ended_ = false;
  std::string failure_;
  Instant origin_{}, begun_{}, stopped_at_{};
};

}  // namespace sound_test
