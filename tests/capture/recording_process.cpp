/*
 * Starts the recording program as a child process, with a pipe on its standard input and one on
 * its standard output, and blocks until the child's single start line arrives or 20 s pass. The
 * parsed times or the reason for failure stay in the object. Afterwards the child is driven only
 * by signals (pause, resume) and by closing the input pipe (stop). `wait` then reaps the child.
 * The destructor resumes, stops and waits for a child that has not yet been reaped.
 */
#include "recording_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

extern char** environ;

namespace sound_test {

namespace {

using namespace std::chrono_literals;

// Turns the nanosecond counts the child prints into steady-clock time points by counting from the
// clock's epoch.
RecordingProcess::Instant instant_of(long long ns) {
  return RecordingProcess::Instant(std::chrono::nanoseconds(ns));
}

// One line from `fd`, waiting up to `limit` in all; "" when none came.
std::string line_from(int fd, std::chrono::milliseconds limit) {
  // One deadline for the whole line: each poll gets only what is left, so many bytes or EINTR
  // retries cannot stretch the wait past `limit`.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return "";
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    // Reads one byte at a time, so nothing past the newline is taken from the pipe.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline, for example when the child exited, drops any partial line and
    // returns "".
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

RecordingProcess::RecordingProcess(const std::string& folder) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 clears the flag on the child's
  // stdin and stdout copies only.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = ZARVO_RECORDING_PROCESS;
  std::vector<char*> argv{program.data(), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = -1;
  // pid_ stays -1 unless the spawn succeeded, and every other method checks it.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Kept even when the spawn failed, so that the destructor closes it.
  input_ = in[1];
  if (pid_ <= 0) {
    failure_ = "cannot run " + program;
    ::close(out[0]);
    return;
  }
  // Opening the sound server's streams takes well under a second, several
  // on a sanitizer build under load.
  std::string line = line_from(out[0], 20s);
  ::close(out[0]);
  long long origin = 0, begun = 0;
  // Anything but two numbers, such as "failed <why>", becomes the failure text as it came.
  if (std::sscanf(line.c_str(), "started %lld %lld", &origin, &begun) == 2) {
    started_ = true;
    origin_ = instant_of(origin);
    begun_ = instant_of(begun);
  } else {
    failure_ = line.empty() ? "no word from the recording process" : line;
  }
}

RecordingProcess::~RecordingProcess() {
  // SIGCONT first: a child paused by SIGSTOP cannot read its closed input and exit, and would only
  // be killed when the limit ran out.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGCONT);
    stop();
    wait();
  }
  if (input_ >= 0) ::close(input_);
}

void RecordingProcess::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RecordingProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RecordingProcess::stop() {
  // A second call returns here, keeping the first stop time.
  if (input_ < 0) return;
  stopped_at_ = std::chrono::steady_clock::now();
  ::close(input_);
  input_ = -1;
}

int RecordingProcess::wait(std::chrono::seconds limit) {
  // Gives -1 without waiting when nothing was started or the child was already reaped.
  if (pid_ <= 0 || ended_) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t got = 0;
  for (;;) {
    // WNOHANG polled every 20 ms, so the limit holds.
    got = ::waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  // Timed out: killed and reaped with a blocking wait so no zombie is left, and ended_ keeps the
  // destructor from waiting again.
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return -1;
  }
  ended_ = true;
  // Death by a signal or a waitpid error both give -1.
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sound_test
