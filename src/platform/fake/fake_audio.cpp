/*
 * Stands in for the sound platform with one process-wide record. The platform calls read and
 * update a fake::AudioState, and each built stream or capture is a heap record listed in the
 * double until its release deletes it. Tests change the state through with_audio and play the
 * audio thread with the feed and fail functions, which deliver to the newest started input or
 * running capture. Two locks guard it: the recursive callback lock is held across each delivery,
 * release and stop, and the state mutex only around reads and writes of the record, always taken
 * after the callback lock. reset_audio bumps a generation so that records from before it no longer
 * count in the fresh state.
 */
#include "platform/fake/fake_audio.h"

#include <mutex>

namespace platform {

struct InputStreamBackend {
  InputData data;
  InputError error;
  bool started = false;
  uint64_t generation = 0;  // of the double's state when built
};

struct SystemAudioBackend {
  SystemAudioHolder holder;
  SystemAudioError on_error;
  bool running = false;
  uint64_t generation = 0;
};

namespace {

struct Double {
  // Order: `callbacks` before `state`; never the other way round.
  std::recursive_mutex callbacks;  // held while a delivery runs and while releasing
  std::mutex state_mutex;
  fake::AudioState state;
  // Starts at 1 and is bumped by each reset_audio; a record built under an older value belongs to
  // a discarded state, so its release is not counted.
  uint64_t generation = 1;
  std::vector<InputStreamBackend*> inputs;    // live, oldest first
  std::vector<SystemAudioBackend*> captures;  // live, oldest first
};

// Built on first use and never replaced; every function here shares this one instance.
Double& the_double() {
  static Double d;
  return d;
}

template <class F>
auto with_state(F&& step) {
  auto& d = the_double();
  // Holds only the state mutex while `step` runs and returns its result; `step` must not take the
  // callback lock, which would invert the lock order.
  std::lock_guard lock(d.state_mutex);
  return step(d.state);
}

template <class T>
void forget(std::vector<T*>& live, T* item) {
  std::erase(live, item);
}

}  // namespace

void InputStreamRelease::operator()(InputStreamBackend* stream) const {
  auto& d = the_double();
  // The callback lock comes first, so a release waits for any delivery running on another thread
  // before it deletes the record that delivery is using.
  std::lock_guard callbacks(d.callbacks);
  {
    std::lock_guard lock(d.state_mutex);
    forget(d.inputs, stream);
    // A stream built at generation 1 and released after one reset (generation 2) leaves
    // streams_released of the fresh state at 0.
    if (stream->generation == d.generation) ++d.state.streams_released;
  }
  delete stream;
}

namespace {
// Per thread, so a limit set on one thread does not affect device queries on another; empty while
// no InputTimeLimit is in force.
thread_local std::optional<std::chrono::steady_clock::time_point> LIMIT_END;
}  // namespace

std::optional<std::chrono::steady_clock::time_point> fake::input_deadline() {
  return LIMIT_END;
}

InputTimeLimit::InputTimeLimit(Duration limit) : outer_(LIMIT_END) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Nested limits only tighten: with an outer end 5 s away, an inner limit of 10 s keeps the 5 s
  // end, and the destructor restores the outer value.
  LIMIT_END = outer_ ? std::min(*outer_, end) : end;
}

InputTimeLimit::~InputTimeLimit() {
  LIMIT_END = outer_;
}

Result<std::optional<InputDevice>> default_input_device() {
  auto wait = with_state([](fake::AudioState& s) { return s.device_query_wait; });
  // The hook is copied out under the lock and run without it, so a test that holds the query there
  // does not block other calls into the double.
  if (wait) wait();
  // A query held past the caller's limit has given up, as the server's does.
  if (LIMIT_END && std::chrono::steady_clock::now() >= *LIMIT_END) return error("Timeout");
  return with_state([](fake::AudioState& s) -> Result<std::optional<InputDevice>> {
    if (s.device_query_error) return error(*s.device_query_error);
    return s.input_device;
  });
}

Result<InputConfig> default_input_config(const InputDevice&) {
  return with_state([](fake::AudioState& s) { return s.input_config; });
}

Result<InputStream> build_input_stream(const InputDevice&, const InputConfig& config,
                                       InputData data, InputError error_cb) {
  auto& d = the_double();
  std::lock_guard lock(d.state_mutex);
  // A build error allocates nothing and leaves the counters and last_built untouched.
  if (d.state.build_error) return error(*d.state.build_error);
  ++d.state.streams_built;
  d.state.last_built = config;
  // The record starts unstarted, so the feed functions skip it until start_input_stream succeeds.
  auto* stream = new InputStreamBackend{std::move(data), std::move(error_cb), false, d.generation};
  d.inputs.push_back(stream);
  return InputStream(stream);
}

Status start_input_stream(InputStream& stream) {
  return with_state([&](fake::AudioState& s) -> Status {
    // A start error leaves the stream unstarted and uncounted.
    if (s.start_error) return error(*s.start_error);
    ++s.streams_started;
    stream.backend()->started = true;
    return {};
  });
}

void SystemAudioRelease::operator()(SystemAudioBackend* capture) const {
  auto& d = the_double();
  std::lock_guard callbacks(d.callbacks);
  {
    std::lock_guard lock(d.state_mutex);
    forget(d.captures, capture);
    // As for inputs, a capture from before the last reset_audio adds nothing to the fresh
    // counters.
    if (capture->generation == d.generation) ++d.state.system_released;
  }
  delete capture;
}

Result<SystemAudioCapture> create_system_audio(SystemAudioHolder holder,
                                               SystemAudioError on_error) {
  auto& d = the_double();
  std::lock_guard lock(d.state_mutex);
  // No creation count is kept for captures; a create error allocates nothing.
  if (d.state.system_create_error) return error(*d.state.system_create_error);
  auto* capture =
      new SystemAudioBackend{std::move(holder), std::move(on_error), false, d.generation};
  d.captures.push_back(capture);
  return SystemAudioCapture(capture);
}

Status start_system_audio(SystemAudioCapture& capture) {
  return with_state([&](fake::AudioState& s) -> Status {
    if (s.system_start_error) return error(*s.system_start_error);
    ++s.system_started;
    capture.backend()->running = true;
    return {};
  });
}

void stop_system_audio(SystemAudioCapture& capture) {
  auto& d = the_double();
  // The callback lock makes stopping wait for a delivery running on another thread.
  std::lock_guard callbacks(d.callbacks);
  std::lock_guard lock(d.state_mutex);
  // Only a running capture counts a stop, so stopping twice counts once; a stopped capture is no
  // longer found by the feed functions.
  if (capture.backend()->running) ++d.state.system_stopped;
  capture.backend()->running = false;
}

bool capture_access_preflight() {
  // Access checks always succeed in the double.
  return true;
}
bool capture_access_request() {
  return true;
}
bool capture_content_available() {
  return with_state([](fake::AudioState& s) { return s.system_content; });
}

std::vector<std::string> apps_on_mic(uint32_t own_pid) {
  return with_state([&](fake::AudioState& s) {
    // Records the pid the caller asked to leave out; the list comes back as set, with no
    // filtering.
    s.apps_query_pid = own_pid;
    return s.apps_on_mic;
  });
}

namespace fake {

void reset_audio() {
  auto& d = the_double();
  std::lock_guard callbacks(d.callbacks);
  std::lock_guard lock(d.state_mutex);
  // Both locks in order, so the reset waits for any running delivery or release.
  d.state = AudioState{};
  ++d.generation;
  // Old records stay allocated until their owners release them; once out of the lists they are no
  // longer fed, and the bumped generation keeps their releases out of the new counters.
  d.inputs.clear();
  d.captures.clear();
}

void with_audio(const std::function<void(AudioState&)>& step) {
  // The state mutex is not recursive, so `step` must not call functions of the double that take
  // it.
  with_state(step);
}

namespace {
// The newest started stream, under the callback lock held by the caller.
InputStreamBackend* newest_input(Double& d) {
  std::lock_guard lock(d.state_mutex);
  // Walks newest to oldest so that, with several started streams, the latest one built receives
  // the samples.
  for (auto it = d.inputs.rbegin(); it != d.inputs.rend(); ++it) {
    if ((*it)->started) return *it;
  }
  return nullptr;
}
SystemAudioBackend* running_capture(Double& d) {
  std::lock_guard lock(d.state_mutex);
  for (auto it = d.captures.rbegin(); it != d.captures.rend(); ++it) {
    if ((*it)->running) return *it;
  }
  return nullptr;
}
}  // namespace

bool feed_input(const void* samples, size_t count) {
  auto& d = the_double();
  // The callback lock stays held through the delivery while the state mutex does not, so the
  // callback may use with_audio; being recursive, the lock also lets the callback stop or release
  // on this thread.
  std::lock_guard callbacks(d.callbacks);
  InputStreamBackend* stream = newest_input(d);
  if (!stream) return false;
  if (stream->data) stream->data(samples, count);
  return true;
}

bool fail_input(const std::string& text) {
  auto& d = the_double();
  std::lock_guard callbacks(d.callbacks);
  InputStreamBackend* stream = newest_input(d);
  if (!stream) return false;
  if (stream->error) stream->error(text);
  return true;
}

bool feed_system_audio(const std::vector<std::vector<float>>& channels) {
  auto& d = the_double();
  std::lock_guard callbacks(d.callbacks);
  SystemAudioBackend* capture = running_capture(d);
  if (!capture) return false;
  // The callback is reached through the holder's `with`; an empty callback is skipped yet still
  // reported as delivered.
  capture->holder->with([&](SystemAudioCallback& call) {
    if (call) call(channels);
  });
  return true;
}

bool fail_system_audio(const std::string& text) {
  auto& d = the_double();
  std::lock_guard callbacks(d.callbacks);
  SystemAudioBackend* capture = running_capture(d);
  if (!capture) return false;
  if (capture->on_error) capture->on_error(text);
  return true;
}

}  // namespace fake

}  // namespace platform
