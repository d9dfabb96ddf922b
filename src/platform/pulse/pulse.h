#pragma once
// This process's connections to the PulseAudio server.
//
// It owns a main loop on a thread of its own (made on first use, running
// until the process ends), which handles what arrived at most once per 50 ms
// unless a caller is waiting for it, and one context per `Line`. Only this
// wrapper takes the loop's lock.
// Every use goes through `request` or the record streams below, which:
//   - connect on demand with PA_CONTEXT_NOAUTOSPAWN (never start a server);
//   - drop a context that failed (the server stopped or restarted) and make a
//     new one on the next use, so every use survives a server restart;
//   - wait for the server with a failure exit and a time limit, never for
//     ever. A server that does not answer in time is dropped as well, unless
//     the connection carries live record streams: dropping it would end them
//     all, while a server that only stalled for a moment keeps serving them.
//
// Callbacks (operation results, stream data and errors) run on the loop's
// thread with the lock held. They must not call this wrapper: a request from
// there fails at once instead of deadlocking.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform::pulse {

// How long one step (connecting, one request, starting a stream) may take.
inline constexpr Duration REQUEST_LIMIT = 5s;

// Starts one operation on the live context; null when it could not start.
using StartOperation = std::function<pa_operation*(pa_context*)>;

// The connections. The recording's streams and the queries about devices
// share `capture`; the call watcher polls on `watch`, so that a poll that
// stalls can never touch a recording.
enum class Line : uint8_t { capture, watch };

// Runs one request on `line`: `start` is called under the loop's lock with a
// ready context; then the call waits until the operation has completed, the
// connection failed or `limit` passed. The operation's callbacks have all
// run when this returns, and none runs afterwards. Fails with the library's
// text ("Connection refused", "Connection terminated", "Timeout").
Status request(const StartOperation& start, Duration limit = REQUEST_LIMIT,
               Line line = Line::capture);

// The calling thread's end for every wait of this wrapper (a connection, a
// request, a stream's start): none waits past it, failing with "Timeout"
// as at its own limit. None: each wait has only its own limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
Deadline thread_deadline();
void set_thread_deadline(Deadline end);

// Tells of changes of the server's defaults (the default output or input)
// on the capture line, for as long as the handle lives. `changed` runs on the
// loop's thread with its lock held: it must be short and must not call this
// wrapper. The subscription is made again on every new connection; while
// there is none (the server is down) nothing is told.
struct ServerWatch;
struct ServerWatchClose {
  void operator()(ServerWatch* watch) const;  // no call runs afterwards
};
using ServerWatchHandle = std::unique_ptr<ServerWatch, ServerWatchClose>;
ServerWatchHandle watch_server(std::function<void()> changed);

// A record stream and its callbacks.
struct RecordRequest {
  std::string source;                         // the source's name
  pa_sample_spec spec{};                      // what to deliver; the server converts
  std::optional<pa_channel_map> channel_map;  // the source's own; default for the count
  std::string name;                           // the stream's name in the server's tools
  // A block of `bytes` bytes of interleaved samples of `spec`, aligned for
  // the sample type; valid only during the call. Where the server reports
  // sound lost (a hole in the stream), a block of silence of that length.
  std::function<void(const void* data, size_t bytes)> data;
  // The stream failed or ended without being asked to, after it had started
  // (the device or the server went away); told once.
  std::function<void(const std::string& text)> error;
};

struct Record;  // a connected stream with its request
struct RecordClose {
  void operator()(Record* record) const;  // disconnects; no callback runs afterwards
};
using RecordHandle = std::unique_ptr<Record, RecordClose>;

// Connects a record stream, corked (nothing is delivered yet). Blocks are at
// most about 20 ms long; the server sends each block its source makes, so
// they are often shorter. The stream never moves to another source: when its
// source goes away it fails ("Entity killed") and says so through `error`.
Result<RecordHandle> connect_record(RecordRequest request);

// Uncorks the stream: data starts to flow.
Status start_record(Record& record);

// How a record stream hands one block that the library gave it to `data`:
// sound as it is, moved to `scratch` when its address does not suit its
// sample type; a hole (`block` null, `bytes` its length) as silence of
// `spec` of that length, whole frames, a second at a time.
using BlockCallback = std::function<void(const void* data, size_t bytes)>;
void hand_over(const void* block, size_t bytes, const pa_sample_spec& spec,
               std::vector<uint64_t>& scratch, const BlockCallback& data);

}  // namespace platform::pulse
