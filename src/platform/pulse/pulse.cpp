#include "platform/pulse/pulse.h"

#include <pulse/rtclock.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace platform::pulse {

struct ServerWatch {
  std::function<void()> changed;
};

namespace {

constexpr const char* APP_NAME = "Zarvo Email";
constexpr const char* ON_LOOP_THREAD = "the sound server was called from its own thread";
constexpr pa_usec_t BLOCK_USEC = 20000;  // the longest block the server sends

// One connection and what depends on it. Read and changed only under the
// loop's lock.
struct Connection {
  Line line = Line::capture;
  pa_context* context = nullptr;  // the current context, or null
  // Record streams made on `context` and not yet closed: while there are
  // any, a request that times out does not drop the context.
  size_t streams = 0;
  bool subscribed = false;  // server events are subscribed on `context`
};

// The loop's thread wakes at most once per PACE while no caller waits for
// it. A capture stream brings a block every few milliseconds (as often as
// the busiest client of its device asks for: in a call, the call app), and
// waking for each one costs far more than handling it. Paced, the blocks
// that arrived in between are all handled at one wake-up. A caller that
// takes the lock ends the pause, so requests are never held up by it.
constexpr auto PACE = std::chrono::milliseconds(50);

// A PulseAudio main loop on a thread of our own, as the library's threaded
// loop runs one, but with the pause above in its poll.
struct Loop {
  pa_mainloop* mainloop = nullptr;
  std::mutex mutex;                             // held by the thread except in its poll
  std::condition_variable_any changed;          // a state that a waiter looks at changed
  std::condition_variable_any called;           // a caller took the lock
  size_t callers = 0;                           // threads that hold or wait for the lock
  std::chrono::steady_clock::time_point woken;  // when the last sleep ended
  std::thread::id thread;
  Connection lines[2] = {{Line::capture}, {Line::watch}};
  std::vector<ServerWatch*> watches;  // told of server changes on the capture line
  Connection& line(Line which) { return lines[static_cast<size_t>(which)]; }
};

// The loop's poll, called by its thread with the lock held; polls without
// the lock. While anything is ready it returns at once: a round reads only
// part of what waits in a socket, and all of it must be read. Once nothing
// is, and no caller waits, it first lets PACE pass since it last woke, then
// sleeps in the poll until something comes or the loop's next timer.
int paced_poll(pollfd* fds, unsigned long count, int timeout_ms, void* data) {
  Loop& loop = *static_cast<Loop*>(data);
  using std::chrono::steady_clock;
  auto nfds = static_cast<nfds_t>(count);
  loop.mutex.unlock();
  int ready = ::poll(fds, nfds, 0);
  int poll_errno = errno;
  loop.mutex.lock();
  if (ready != 0 || timeout_ms == 0) {
    errno = poll_errno;
    return ready;
  }
  auto now = steady_clock::now();
  auto until = loop.woken + PACE;
  if (timeout_ms > 0) until = std::min(until, now + std::chrono::milliseconds(timeout_ms));
  if (loop.callers == 0 && now < until) {
    loop.called.wait_until(loop.mutex, until, [&] { return loop.callers > 0; });
    if (timeout_ms > 0) {
      auto paused =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - now);
      timeout_ms = std::max(0, timeout_ms - static_cast<int>(paused.count()));
    }
  }
  loop.mutex.unlock();
  ready = ::poll(fds, nfds, timeout_ms);
  poll_errno = errno;
  loop.mutex.lock();
  loop.woken = steady_clock::now();
  errno = poll_errno;
  return ready;
}

void run_loop(Loop* loop) {
  pthread_setname_np(pthread_self(), "pulse");
  std::lock_guard lock(loop->mutex);
  for (;;) {
    if (pa_mainloop_iterate(loop->mainloop, 1, nullptr) < 0) {
      fatal("[pulse] the sound server's main loop failed");
    }
  }
}

// Made on first use and never freed: its thread serves the streams until the
// process ends, and tearing it down from a static destructor would race
// with them.
Loop& the_loop() {
  static Loop* loop = [] {
    auto* made = new Loop;
    made->mainloop = pa_mainloop_new();
    if (!made->mainloop) fatal("[pulse] cannot make the sound server's main loop");
    pa_mainloop_set_poll_func(made->mainloop, paced_poll, made);
    try {
      std::thread thread(run_loop, made);
      made->thread = thread.get_id();
      thread.detach();
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
    return made;
  }();
  return *loop;
}

// Holds the loop's lock for a scope. On the loop's own thread (inside a
// callback) the lock is already held and must not be taken again.
class LoopLock {
 public:
  explicit LoopLock(Loop& loop)
      : loop_(std::this_thread::get_id() == loop.thread ? nullptr : &loop) {
    if (!loop_) return;
    loop_->mutex.lock();
    ++loop_->callers;
    loop_->called.notify_all();
  }
  ~LoopLock() {
    if (!loop_) return;
    --loop_->callers;
    loop_->mutex.unlock();
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  bool on_loop_thread() const { return loop_ == nullptr; }

 private:
  Loop* loop_;
};

std::string error_text(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}
std::string timeout_text() {
  return pa_strerror(PA_ERR_TIMEOUT);
}

// Every state change that a waiter looks at wakes all waiters; each one
// checks its own condition again.
void wake_waiters(void* loop) {
  static_cast<Loop*>(loop)->changed.notify_all();
}

// This thread's end for every wait (`set_thread_deadline`).
thread_local Deadline LIMIT_END;

// The one wait of this wrapper. Under the lock: waits until `done()` holds
// or `limit` has passed (or this thread's deadline), and tells
// which. A timer on the loop wakes the waiter at the limit, so a silent
// server cannot hold it.
template <class Done>
bool wait_until(Loop& loop, pa_context* context, Duration limit, Done done) {
  if (done()) return true;
  if (LIMIT_END) {
    limit = std::clamp<Duration>(*LIMIT_END - std::chrono::steady_clock::now(), Duration::zero(),
                                 limit);
  }
  struct Timer {
    Loop* loop;
    bool expired = false;
  } timer{&loop};
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  pa_time_event* event = pa_context_rttime_new(
      context, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* t = static_cast<Timer*>(data);
        t->expired = true;
        wake_waiters(t->loop);
      },
      &timer);
  if (!event) return done();  // no timer, no safe wait
  while (!done() && !timer.expired) loop.changed.wait(loop.mutex);
  pa_mainloop_get_api(loop.mainloop)->time_free(event);
  return done();
}

// Forgets the current context. A failed context cannot be reused; streams
// made on it keep their own reference until they are closed.
void drop_context(Connection& conn) {
  if (!conn.context) return;
  pa_context_set_state_callback(conn.context, nullptr, nullptr);
  pa_context_set_subscribe_callback(conn.context, nullptr, nullptr);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(conn.context))) pa_context_disconnect(conn.context);
  pa_context_unref(conn.context);
  conn.context = nullptr;
  conn.streams = 0;
  conn.subscribed = false;
}

void server_event_cb(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
  for (ServerWatch* watch : static_cast<Loop*>(data)->watches) watch->changed();
}

// Under the lock, with the capture line's context ready: subscribes to server
// events once per context. The answer is not waited for; a subscription that
// fails only means that no change is told.
void subscribe(Loop& loop, Connection& conn) {
  if (conn.line != Line::capture || conn.subscribed) return;
  conn.subscribed = true;
  pa_context_set_subscribe_callback(conn.context, server_event_cb, &loop);
  pa_operation* operation =
      pa_context_subscribe(conn.context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
  if (operation) pa_operation_unref(operation);
}

// Under the lock: a ready context, connecting a new one when there is none
// or the old one failed. The caller may use it until it unlocks.
Result<pa_context*> live_context(Loop& loop, Connection& conn) {
  if (conn.context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn.context))) drop_context(conn);
  if (!conn.context) {
    pa_context* made = pa_context_new(pa_mainloop_get_api(loop.mainloop), APP_NAME);
    if (!made) return error("cannot make a sound server connection");
    pa_context_set_state_callback(
        made, [](pa_context*, void* l) { wake_waiters(l); }, &loop);
    // NOAUTOSPAWN: a missing server is an answer, not something to start.
    if (pa_context_connect(made, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string text = error_text(made);
      pa_context_set_state_callback(made, nullptr, nullptr);
      pa_context_unref(made);
      return error(text);
    }
    conn.context = made;
  }
  pa_context* context = conn.context;
  if (pa_context_get_state(context) == PA_CONTEXT_READY) {
    subscribe(loop, conn);
    return context;
  }

  // Connecting, here or by a caller that gave up waiting. Another caller
  // may drop it while this one waits, so hold a reference of our own.
  pa_context_ref(context);
  bool settled = wait_until(loop, context, REQUEST_LIMIT, [&] {
    auto state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  Result<pa_context*> result = context;
  if (pa_context_get_state(context) != PA_CONTEXT_READY || conn.context != context) {
    result = error(settled ? error_text(context) : timeout_text());
    if (conn.context == context) drop_context(conn);
  } else {
    subscribe(loop, conn);
  }
  pa_context_unref(context);
  return result;
}

// The one way an operation is seen through: under the lock, wait while it
// runs (its state callback wakes us), give it up at the time limit, unref
// it. `context` is the one the operation runs on; the caller holds a
// reference to it. A server that does not answer in time is dropped, so the
// next use connects afresh, unless live streams depend on the connection.
Status finish(Loop& loop, Connection& conn, pa_context* context, pa_operation* operation,
              Duration limit) {
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* l) { wake_waiters(l); }, &loop);
  bool settled = wait_until(loop, context, limit, [&] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
  });
  Status result;
  if (!settled) {
    // Cancelled operations never call back, so nothing touches the
    // caller's results after this returns.
    pa_operation_cancel(operation);
    result = error(timeout_text());
    if (conn.context == context && conn.streams == 0) drop_context(conn);
  } else if (pa_operation_get_state(operation) != PA_OPERATION_DONE) {
    result = error(error_text(context));
  }
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return result;
}

}  // namespace

Deadline thread_deadline() {
  return LIMIT_END;
}

void set_thread_deadline(Deadline end) {
  LIMIT_END = end;
}

Status request(const StartOperation& start, Duration limit, Line line) {
  Loop& loop = the_loop();
  LoopLock lock(loop);
  if (lock.on_loop_thread()) return error(ON_LOOP_THREAD);
  Connection& conn = loop.line(line);
  auto context = live_context(loop, conn);
  if (!context) return context.error();
  pa_context* c = *context;
  pa_context_ref(c);
  pa_operation* operation = start(c);
  Status result =
      operation ? finish(loop, conn, c, operation, limit) : Status(error(error_text(c)));
  pa_context_unref(c);
  return result;
}

// Record streams

struct Record {
  Loop* loop = nullptr;
  RecordRequest request;
  pa_stream* stream = nullptr;
  bool counted = false;  // in its connection's `streams`
  bool live = false;     // connected; failures from now on go to `request.error`
  bool told = false;     // the failure has been told
  // Holds a block whose address does not suit its sample type, or the
  // silence that stands for a hole.
  std::vector<uint64_t> aligned;
};

namespace {

// Under the lock: the stream no longer counts for its connection.
void uncount(Record& record) {
  if (!record.counted) return;
  record.counted = false;
  Connection& conn = the_loop().line(Line::capture);
  if (conn.context == pa_stream_get_context(record.stream) && conn.streams > 0) --conn.streams;
}

void record_state_cb(pa_stream* stream, void* data) {
  auto* record = static_cast<Record*>(data);
  wake_waiters(record->loop);
  auto state = pa_stream_get_state(stream);
  // Closing a stream removes this callback first, so an end seen here was
  // not asked for: the device or the connection went away. It is told like
  // a failure, so that the recording notices and opens the stream again.
  if (!record->live || record->told || PA_STREAM_IS_GOOD(state)) return;
  record->told = true;
  uncount(*record);
  int code = pa_context_errno(pa_stream_get_context(stream));
  std::string text = pa_strerror(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED);
  if (record->request.error) record->request.error(text);
}

void deliver(Record& record, const void* data, size_t bytes) {
  if (!record.request.data) return;
  hand_over(data, bytes, record.request.spec, record.aligned, record.request.data);
}

// `readable` is what waits. Reading exactly that much asks the library no
// more than it must: each of its calls costs a system call or two.
void record_read_cb(pa_stream* stream, size_t readable, void* data) {
  auto* record = static_cast<Record*>(data);
  while (readable > 0) {
    const void* block = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &block, &bytes) < 0 || bytes == 0) return;
    deliver(*record, block, bytes);  // a hole (no data) too
    pa_stream_drop(stream);
    readable -= std::min(bytes, readable);
  }
}

// The byte that, repeated, is silence in `format`: the middle of the range
// for unsigned bytes, the companded zero for A-law and mu-law, else zero.
int silence_byte(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return 0x80;
    case PA_SAMPLE_ALAW:
      return 0xd5;
    case PA_SAMPLE_ULAW:
      return 0xff;
    default:
      return 0;
  }
}

}  // namespace

void hand_over(const void* block, size_t bytes, const pa_sample_spec& spec,
               std::vector<uint64_t>& scratch, const BlockCallback& data) {
  if (bytes == 0) return;
  if (!block) {
    // A hole: the server lost that much sound there. It stands as silence
    // of its length, so that what follows keeps its place in time, a
    // second at a time.
    const size_t frame = pa_frame_size(&spec);
    const size_t second = frame * spec.rate;
    bytes -= bytes % frame;
    while (bytes > 0) {
      const size_t part = std::min(bytes, second);
      scratch.resize((part + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      std::memset(scratch.data(), silence_byte(spec.format), part);
      data(scratch.data(), part);
      bytes -= part;
    }
    return;
  }
  if (reinterpret_cast<uintptr_t>(block) % alignof(uint64_t) != 0) {
    scratch.resize((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    std::memcpy(scratch.data(), block, bytes);
    block = scratch.data();
  }
  data(block, bytes);
}

void RecordClose::operator()(Record* record) const {
  if (!record) return;
  if (record->stream) {
    LoopLock lock(*record->loop);
    pa_stream_set_state_callback(record->stream, nullptr, nullptr);
    pa_stream_set_read_callback(record->stream, nullptr, nullptr);
    uncount(*record);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(record->stream))) {
      pa_stream_disconnect(record->stream);
    }
    pa_stream_unref(record->stream);
  }
  delete record;
}

Result<RecordHandle> connect_record(RecordRequest request) {
  Loop& loop = the_loop();
  // Made before the lock is taken, so that on every failure below it is
  // closed after the lock is let go: closing takes the lock itself.
  RecordHandle record(new Record);
  record->loop = &loop;
  LoopLock lock(loop);
  if (lock.on_loop_thread()) return error(ON_LOOP_THREAD);
  Connection& conn = loop.line(Line::capture);
  auto context = live_context(loop, conn);
  if (!context) return context.error();
  pa_context* c = *context;

  record->request = std::move(request);
  const RecordRequest& req = record->request;
  const pa_channel_map* map = req.channel_map ? &*req.channel_map : nullptr;
  record->stream = pa_stream_new(c, req.name.c_str(), &req.spec, map);
  if (!record->stream) return error(error_text(c));
  pa_stream_set_state_callback(record->stream, record_state_cb, record.get());
  pa_stream_set_read_callback(record->stream, record_read_cb, record.get());

  // Without ADJUST_LATENCY the server hands out 2-s blocks.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(BLOCK_USEC, &req.spec));
  // DONT_MOVE: when the device goes away the server would otherwise move the
  // stream to any other source, even the speakers' monitor, and the loss
  // would go unnoticed.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(record->stream, req.source.c_str(), &attr, flags) < 0) {
    return error(error_text(c));
  }
  // Counted from here on, so that a request timing out elsewhere while this
  // one waits leaves the connection alone.
  record->counted = true;
  ++conn.streams;
  pa_stream* stream = record->stream;
  bool settled = wait_until(loop, c, REQUEST_LIMIT,
                            [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return error(settled ? error_text(pa_stream_get_context(stream)) : timeout_text());
  }
  record->live = true;
  return record;
}

Status start_record(Record& record) {
  LoopLock lock(*record.loop);
  if (lock.on_loop_thread()) return error(ON_LOOP_THREAD);
  pa_context* c = pa_stream_get_context(record.stream);
  if (pa_stream_get_state(record.stream) != PA_STREAM_READY) return error(error_text(c));
  pa_context_ref(c);
  int success = 0;
  pa_operation* operation = pa_stream_cork(
      record.stream, 0, [](pa_stream*, int ok, void* out) { *static_cast<int*>(out) = ok; },
      &success);
  Loop& loop = the_loop();
  Status result = operation ? finish(loop, loop.line(Line::capture), c, operation, REQUEST_LIMIT)
                            : Status(error(error_text(c)));
  if (result && !success) result = error(error_text(c));
  pa_context_unref(c);
  return result;
}

// Server watches

void ServerWatchClose::operator()(ServerWatch* watch) const {
  if (!watch) return;
  {
    Loop& loop = the_loop();
    LoopLock lock(loop);
    std::erase(loop.watches, watch);
  }
  delete watch;
}

ServerWatchHandle watch_server(std::function<void()> changed) {
  Loop& loop = the_loop();
  ServerWatchHandle watch(new ServerWatch{std::move(changed)});
  LoopLock lock(loop);
  loop.watches.push_back(watch.get());
  Connection& conn = loop.line(Line::capture);
  if (conn.context && pa_context_get_state(conn.context) == PA_CONTEXT_READY) subscribe(loop, conn);
  return watch;
}

}  // namespace platform::pulse
