#pragma once
// Where the one live recording lives, and how the recording commands talk to
// its thread.
//
// - `Recorder` is the managed state: a mutex around the optional `Live`. The
//   lock is held only for one short step (compare-and-take, store, take, the
//   `Cmd::Keep` send, the `recording` test), never across a join, a wait or
//   a network request. It is taken by the main thread (close request,
//   meeting_keep), by command tasks, by the quit thread and by a recording
//   thread that ends by itself.
// - `quitting` is set once, on the main thread, when the user chooses to
//   stop and quit (or to restart into an update during a recording), and
//   never cleared: from then on the process ends when that quit has
//   drained the recording, and no close or other restart may end it
//   sooner.
// - `Live` owns the only sender of its recording's command channel, so
//   dropping a `Live` closes that channel; its thread is then left running
//   unjoined and ends at its next pass.
// - The start channel carries one result from the recording thread to the
//   waiting meeting_start: success once the microphone is open and the
//   computer's sound was tried, or the microphone's error text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/channel.h"
#include "platform/locked.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace meeting {

// A one-byte command to the recording loop.
enum class Cmd : uint8_t { Stop = 0, Keep = 1 };

using CmdSender = platform::Sender<Cmd>;
using CmdReceiver = platform::Receiver<Cmd>;
using StartResult = platform::Status;
using StartSender = platform::Sender<StartResult>;
using StartReceiver = platform::Receiver<StartResult>;

// The join handle of a recording thread. Dropping it without a join leaves
// the thread running on its own (detached), never ends the process.
class RecordingThread {
 public:
  RecordingThread() = default;
  explicit RecordingThread(std::thread thread) : thread_(std::move(thread)) {}
  RecordingThread(RecordingThread&&) noexcept = default;
  RecordingThread& operator=(RecordingThread&& other) noexcept {
    if (this != &other) {
      drop();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~RecordingThread() { drop(); }

  // Waits until the thread has ended. At once when there is none.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void drop() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread thread_;
};

// The running recording, made by meeting_start.
struct Live {
  CmdSender commands;  // never copied elsewhere
  std::string id;
  RecordingThread thread;
};

// What meeting_start hands to a new recording thread.
struct StartBundle {
  platform::ShellHandle shell;
  CmdReceiver commands;
  StartSender started;
  std::string origin;  // the service origin, no trailing slash
  std::string token;   // the session token, never empty here
  std::string id;
};

// The body of a recording thread.
using RecordingBody = std::function<void(StartBundle)>;

// Posts the "end" action of meeting `id` with a session token.
using EndPost = std::function<void(const std::string& token, const std::string& id)>;

struct Recorder {
  platform::Locked<std::optional<Live>> live;
  // Empty in the app, whose recording threads run `record_thread`; tests
  // register a Recorder with a body of their own.
  RecordingBody body;
  // How the quit path posts "end": `post_end` in the app; tests register
  // their own.
  EndPost post_end;
  std::atomic<bool> quitting{false};

  // Whether a recording is live. Holds the lock for the moment of the test.
  bool recording() const {
    return live.with([](const std::optional<Live>& l) { return l.has_value(); });
  }
  // Marks the application as quitting; true for the first caller only, who
  // then owns the quit.
  bool begin_quit() { return !quitting.exchange(true); }
  // Takes the live recording out, leaving the state empty.
  std::optional<Live> take() {
    return live.with([](std::optional<Live>& l) {
      std::optional<Live> out = std::move(l);
      l.reset();
      return out;
    });
  }
};

}  // namespace meeting
