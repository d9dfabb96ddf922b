#pragma once
// The program's HTTPS client, on libcurl with OpenSSL. Every request of the
// program to the network goes through here, so there is one place for
// curl's global set-up and for the TLS rules:
// - peer and host verification are always on, against the system's
//   certificate authorities;
// - a twin build trusts one more certificate (the stand-in's, the build
//   setting ZARVO_TRUSTED_CERT), added to the trust store only of
//   connections to the service's host, as the web view does.
//
// Requests block the calling thread for the whole exchange and always end:
// with an answer, or with an error after at most their time-out. Never call
// them on the main thread or under a lock.
//
// Threads: a Client is immutable once made and may be shared. Every request
// opens its own connection and closes it: a request is sent exactly once
// (curl would send it again by itself on a reused connection that died).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform::http {

// Which host gets the extra certificate, and where that certificate is.
struct Trust {
  std::string host;              // the service's host, e.g. "localhost"
  std::string certificate_file;  // PEM; empty: the system's authorities only
};

struct Request {
  std::string method = "GET";                   // "GET" or "POST"
  std::string url;                              // absolute, http or https
  std::vector<std::string> headers;             // "Name: value" lines
  std::string body;                             // sent as is with a POST
  Duration timeout = std::chrono::seconds(60);  // the whole exchange
  bool keep_body = true;                        // false: the answer's body is dropped unread
};

struct Response {
  uint16_t status = 0;
  std::string body;  // empty unless the request kept it
};

struct Client;

// A client with curl's default settings and the given trust. A certificate
// file that cannot be read is logged and left out (only the system's
// authorities are trusted then).
std::shared_ptr<Client> make_client(Trust trust = {});

// The response of any status, or an error for a transport failure (no
// connection, a TLS failure, the time-out), whose text names the failure but
// never carries a header or the body.
Result<Response> send(Client& client, const Request& request);

// A streamed GET over https only (update manifests and archives), redirects
// included. The body reaches `on_chunk` as it arrives, in order, with the
// total length when the response carried a valid Content-Length. An error
// when the request fails, the final status is outside 200-299, the stream
// breaks, the body exceeds `max_body` or `on_chunk` returns false. It
// ends: the connection must be made within `connect_timeout`, the transfer
// is abandoned when it stays below `low_speed_bytes` per second for
// `low_speed_time`, and when it has not ended `max_time` after it began
// (a trickle just above the speed floor, or an endless body), as measured
// on `clock`. That limit is generous, since a large body may take long on a
// slow line; it is looked at with every chunk and at least once a second.
struct StreamLimits {
  uint64_t max_body = uint64_t{512} << 20;  // 512 MB
  Duration connect_timeout = std::chrono::seconds(15);
  long low_speed_bytes = 1024;
  Duration low_speed_time = std::chrono::seconds(60);
  Duration max_time = std::chrono::hours(1);
  Clock clock = system_clock();
};
using ChunkHandler =
    std::function<bool(std::span<const uint8_t> chunk, std::optional<uint64_t> total)>;
Status get_stream(Client& client, const std::string& url, const StreamLimits& limits,
                  const ChunkHandler& on_chunk);

// The host of `origin` (scheme and host, maybe a port), or empty.
std::string host_of(const std::string& origin);

}  // namespace platform::http
