#pragma once
// Audio input as the recorder needs it (`AudioDeviceInput`): the default
// input device, its default configuration, and an input stream of that
// configuration with a data and an error callback.
//
// One header, two implementations chosen at link time: PulseAudio
// (platform/pulse, the app and the sound tests) and the test double
// (platform/fake). Functions marked "backend" are defined there.
//
// Threads: every function may be called from any thread except the stream
// callbacks' own. The callbacks run on the backend's audio thread, one at a
// time; they must not call back into this header. Releasing a stream waits
// for a running callback to return, and no callback runs after that. Sound
// the backend reports lost (a hole in the stream) comes to the data
// callback as silence of its length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform {

// Signed and unsigned integers of 8 to 64 bits, 32- and 64-bit floats. The
// names appear in a message to the user.
enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

// Bytes per sample of `format`.
constexpr size_t sample_format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 1;
}

struct InputDevice {
  std::string id;           // the backend's name for the device
  std::string description;  // for people
};

struct InputConfig {
  uint16_t channels = 0;
  uint32_t rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// A block of interleaved samples of the stream's format, `count` of them
// (frames × channels). `samples` is aligned for the format's type and valid
// only during the call.
using InputData = std::function<void(const void* samples, size_t count)>;
// A stream error, for example the device went away. The stream delivers
// nothing more after one.
using InputError = std::function<void(const std::string& text)>;

struct InputStreamBackend;  // backend
struct InputStreamRelease {
  void operator()(InputStreamBackend* stream) const;  // backend: stops and frees
};

// A built input stream. Destroying it releases it, which stops the capture.
class InputStream {
 public:
  explicit InputStream(InputStreamBackend* backend) : backend_(backend) {}
  InputStreamBackend* backend() const { return backend_.get(); }

 private:
  std::unique_ptr<InputStreamBackend, InputStreamRelease> backend_;
};

// The default input device of the default host, or none (no device, or
// only the speakers' monitor); the library's error text when the sound
// server could not be asked (it is not running, or it did not answer).
Result<std::optional<InputDevice>> default_input_device();  // backend

// Its default input configuration: the device's own channel count, rate and
// sample format; or the library's error text.
Result<InputConfig> default_input_config(const InputDevice& device);  // backend

// An input stream of exactly `config` on `device`, with the default buffer
// size. It delivers nothing until started. When the device goes away the
// stream reports an error rather than following another device.
Result<InputStream> build_input_stream(const InputDevice& device, const InputConfig& config,
                                       InputData data, InputError error);  // backend

Status start_input_stream(InputStream& stream);  // backend

// Bounds the calls of this header that the calling thread makes while it
// lives, together: each one that waits for the sound server gives up once
// `limit` has passed since the scope began, failing as at its own time
// limit. A sound server that answers one question and then hangs could
// otherwise hold a caller for one limit per question. Scopes nest; the
// nearer end holds. Real time, whatever clock the caller runs on.
class InputTimeLimit {
 public:
  explicit InputTimeLimit(Duration limit);  // backend
  ~InputTimeLimit();                        // backend
  InputTimeLimit(const InputTimeLimit&) = delete;
  InputTimeLimit& operator=(const InputTimeLimit&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

}  // namespace platform
