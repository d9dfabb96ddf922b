#pragma once
// The upload queue: carries a recording's WAV pieces to the service.
//
// - `Sender2::post` sends one meeting action as JSON to the service's
//   "/api/meetings" with the session token as a bearer token, and answers
//   {failed, status}.
// - `audio_action` and `end_action` are the two actions; `action_text`
//   writes one compactly, members in ascending byte order of their keys and
//   "/" not escaped.
// - `sending` is the upload thread's body. It posts the pieces in the order
//   they were cut, one at a time, drops or retries each by its answer, keeps
//   the offline flag, and drains for at most 60 s after the end.
//
// Memory: at most MEMORY_BOUND bytes of pieces wait in memory. Pieces beyond
// it wait, in the same order, in a private folder under the app's cache
// directory (the folder 0700, each file 0600) and are read back when their
// turn comes. A spooled piece is deleted once it is sent, given up or
// discarded; when the thread ends nothing of the meeting is left on disk,
// and `clear_spool` removes what a crashed run left.
//
// Threads: `sending` runs on the upload thread, which alone touches its
// queue, its spool and its Sender2. The recording loop is the only sender on
// the pieces channel and only reads the offline flag. `post` blocks for the
// whole exchange (at most 60 s) and is never called under a lock. Times
// come from the clock given to `sending`, so tests run its 5-s, 3,600-s and
// 60-s rules on a FakeClock (clock.h).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "config/build_config.h"
#include "meeting/cut.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"

namespace meeting {

inline constexpr size_t MEMORY_BOUND = 64 * 1024 * 1024;
inline constexpr uint32_t MAX_TRIES = 20;
inline constexpr platform::Duration RETRY_WAIT = std::chrono::seconds(5);
inline constexpr platform::Duration IDLE_WAIT = std::chrono::seconds(3600);
inline constexpr platform::Duration DRAIN_LIMIT = std::chrono::seconds(60);
inline constexpr platform::Duration POST_TIMEOUT = std::chrono::seconds(60);

struct Sender2 {
  std::string origin;  // service origin, no trailing slash
  std::string token;   // session token, may be empty
  std::string id;      // meeting id
  std::shared_ptr<platform::http::Client> client;
  // A client of its own, trusting the build's extra certificate (twin builds)
  // for the origin's host only.
  static Sender2 create(std::string origin, std::string token, std::string id);
  // POSTs `action` to origin + "/api/meetings"; {failed, status}; status 0 on
  // a transport failure.
  std::pair<bool, uint16_t> post(const platform::Json& action) const;
};

platform::Json audio_action(const std::string& id, const Piece& piece);
platform::Json end_action(const std::string& id);

// The request body: compact JSON, object members in ascending byte order of
// their keys, strings escaped only for control characters, the quotation
// mark and the backslash.
std::string action_text(const platform::Json& action);

// Standard base64 with "=" padding and no line breaks.
std::string base64(const std::vector<uint8_t>& bytes);

// Where a recording's waiting pieces are spooled: a private folder under the
// user's cache directory for this app.
std::filesystem::path spool_dir(const config::BuiltinConfig& config);
// Removes what a crashed run left in `dir`. Called once at start-up.
void clear_spool(const std::filesystem::path& dir);

// The upload thread's body.
void sending(Sender2 sender, PieceReceiver pieces, std::shared_ptr<std::atomic<bool>> offline,
             const platform::Clock& clock, const std::filesystem::path& spool);

// `sending` with another memory bound, for tests of the spool.
void sending_bounded(Sender2 sender, PieceReceiver pieces,
                     std::shared_ptr<std::atomic<bool>> offline, const platform::Clock& clock,
                     const std::filesystem::path& spool, size_t memory_bound);

}  // namespace meeting
