#pragma once
// A streamed HTTPS GET on libcurl, for update manifests and archives.
//
// https only, redirects included. The body reaches `on_chunk` as it
// arrives, in order, with the total length when the response carried a
// valid Content-Length. The answer is an error when the request fails, the
// final status is outside 200-299, the stream breaks, the body exceeds
// `max_body` or `on_chunk` returns false. Every transfer ends: the
// connection must be made within `connect_timeout` and the transfer is
// abandoned when it stays below `low_speed_bytes` per second for
// `low_speed_time`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/result.h"

namespace platform::http {

struct StreamOptions {
  uint64_t max_body = uint64_t{512} << 20;  // 512 MB
  std::chrono::seconds connect_timeout{15};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // A PEM file trusted instead of the system's authorities, for requests
  // to `trusted_host` only (a twin build's stand-in); empty in production.
  std::string trusted_cert_file;
  std::string trusted_host;
};

using ChunkHandler =
    std::function<bool(std::span<const uint8_t> chunk, std::optional<uint64_t> total)>;

Status get_stream(const std::string& url, const StreamOptions& options,
                  const ChunkHandler& on_chunk);

}  // namespace platform::http
