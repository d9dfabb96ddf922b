#pragma once
// Where the one live recording lives, and how the recording commands talk to
// its thread.
//
// - `Recorder` is the managed state: a mutex around the optional `Live`. The
//   lock is held only for one short step (compare-and-take, store, take, the
//   `Cmd::Keep` send, the `recording` and `busy` tests), never across a join,
//   a wait or a network request. It is taken by the main thread (close
//   request, meeting_keep), by command tasks, by the quit thread and by a
//   recording thread that ends by itself.
// - A recording taken out to be stopped is not live any more, but its thread
//   still cuts its last piece and drains its uploads. Each such drain, and
//   each recording command until the page has its answer, holds a `Busy`
//   mark, counted under a second mutex (`BusyCount`). A take and its mark
//   are one step: the mark is made while the `live` lock is held, so `busy`
//   never sees a recording that is neither live nor counted. Lock order:
//   `live`, then the count; the count alone is taken to drop a mark and by
//   the quit thread while it waits for the last mark to go.
// - `quitting` is set once, on the main thread, when the user chooses to
//   stop and quit (or to restart into an update while the recorder is
//   busy), and never cleared: from then on the quit thread ends the process
//   once nothing records or drains, and no close or other restart may end it
//   sooner. `restarting` makes that end a restart instead of an exit.
// - `Live` owns the only sender of its recording's command channel, so
//   dropping a `Live` closes that channel; its thread is then left running
//   unjoined and ends at its next pass.
// - The start channel carries one result from the recording thread to the
//   waiting meeting_start: success once the microphone is open and the
//   computer's sound was tried, or the microphone's error text.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/locked.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace meeting {

// A one-byte command to the recording loop.
enum class Cmd : uint8_t { Stop = 0, Keep = 1 };

// A command and the moment it was given, on the recording's clock. The loop
// reads its commands between passes, and a pass can come late (a long cut,
// the wait for late sound, a thread held up): a stop ends the recording at
// the moment it was given, not at the pass that read it. No default moment:
// a stop stamped at the clock's zero would drop everything not yet cut.
struct Command {
  Command(Cmd what_, platform::Instant at_) : what(what_), at(at_) {}
  Cmd what;
  platform::Instant at;
};

using CmdSender = platform::Sender<Command>;
using CmdReceiver = platform::Receiver<Command>;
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
  platform::Clock clock;  // the Recorder's: its commands are stamped on it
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

// How many `Busy` marks are alive. Its mutex is held only to count, test or
// wait for zero; it may be taken inside the `live` lock, never around it.
class BusyCount {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++marks_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --marks_;
      if (marks_ > 0) return;
    }
    none_.notify_all();
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return marks_ > 0;
  }
  // Waits until no mark is alive. No time limit of its own: each mark ends
  // with a drain (bounded by the upload drain's limits) or with a command's
  // answer.
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [&] { return marks_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable none_;
  int marks_ = 0;
};

// Keeps its Recorder busy from its making until it is dropped. Move-only;
// an empty one counts nothing.
class Busy {
 public:
  Busy() = default;
  explicit Busy(std::shared_ptr<BusyCount> count) : count_(std::move(count)) {
    if (count_) count_->enter();
  }
  Busy(Busy&& other) noexcept : count_(std::move(other.count_)) {}
  Busy& operator=(Busy&& other) noexcept {
    if (this != &other) {
      drop();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() { drop(); }

 private:
  void drop() {
    if (count_) count_->leave();
    count_.reset();
  }
  std::shared_ptr<BusyCount> count_;
};

// A recording taken out of Recorder to be stopped and joined. It keeps the
// recorder busy until it is dropped, after the join (and, on the quit path,
// after "end" was posted).
struct Taken {
  Live live;
  Busy busy;
};

struct Recorder {
  platform::Locked<std::optional<Live>> live;
  std::shared_ptr<BusyCount> marks = std::make_shared<BusyCount>();
  // Empty in the app, whose recording threads run `record_thread`; tests
  // register a Recorder with a body of their own.
  RecordingBody body;
  // How the quit path posts "end": `post_end` in the app; tests register
  // their own.
  EndPost post_end;
  // The clock every recording runs on, and that stamps the commands sent to
  // it, so that a stop's moment is a moment of the recording's own time. The
  // machine's clock in the app; set before the first meeting_start.
  platform::Clock clock = platform::system_clock();
  std::atomic<bool> quitting{false};
  std::atomic<bool> restarting{false};

  // Whether a recording is live. Holds the lock for the moment of the test.
  bool recording() const {
    return live.with([](const std::optional<Live>& l) { return l.has_value(); });
  }
  // Whether a recording is live, draining, or a recording command has yet
  // to answer: what a restart or a quit must wait for.
  bool busy() const {
    return live.with([&](const std::optional<Live>& l) { return l.has_value() || marks->any(); });
  }
  // A mark for a recording command, held until the page has its answer.
  Busy mark_busy() const { return Busy(marks); }
  // Marks the application as quitting; true for the first caller only, who
  // then owns the quit.
  bool begin_quit() { return !quitting.exchange(true); }
  // Takes the live recording out, leaving the state empty; it counts as
  // draining from the same step.
  std::optional<Taken> take() {
    return live.with([&](std::optional<Live>& l) { return take_from(l); });
  }
  // The step of `take` for a caller that already holds the `live` lock
  // (inside `live.with`), given the value it holds.
  std::optional<Taken> take_from(std::optional<Live>& held) const {
    if (!held) return std::nullopt;
    std::optional<Taken> out(Taken{std::move(*held), Busy(marks)});
    held.reset();
    return out;
  }
};

}  // namespace meeting
