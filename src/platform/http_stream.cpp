/*
 * Streams one HTTPS GET through libcurl, handing the body to the caller's handler chunk by chunk.
 * get_stream checks the address, sets up a curl handle and a Transfer on its own stack, and runs
 * the exchange. curl calls write_cb with each chunk. On the first chunk, write_cb checks the
 * status and the announced length, then counts bytes against max_body. When write_cb stops the
 * transfer, the reason it stored in the Transfer becomes the returned error.
 */
#include "platform/http_stream.h"

#include <curl/curl.h>

#include <memory>

#include "platform/log.h"
#include "platform/url.h"

namespace platform::http {

namespace {

void init_curl() {
  // A function-local static is initialised once even when several threads arrive together, so
  // curl_global_init runs exactly once.
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (ready != CURLE_OK) fatal("libcurl cannot start");
}

struct Transfer {
  CURL* curl = nullptr;
  const StreamOptions* options = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  bool started = false;
  std::optional<uint64_t> total;
  uint64_t received = 0;
  std::optional<std::string> failure;  // why the write callback stopped
};

std::optional<std::string> bad_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return std::nullopt;
  return "the server answered " + std::to_string(status);
}

// curl always passes an element size of 1, so the third argument is the chunk's byte count.
size_t write_cb(char* data, size_t, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->started) {
    t->started = true;
    // Returning 0 makes curl abort with a write error, so an error page never reaches the handler.
    if ((t->failure = bad_status(t->curl))) return 0;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      t->total = static_cast<uint64_t>(length);
    if (t->total && *t->total > t->options->max_body) {
      t->failure = "the body is larger than the limit";
      return 0;
    }
  }
  // This test is written as a subtraction so it cannot overflow; received never exceeds max_body.
  // For example, with a limit of 100, 90 bytes received and a chunk of 20, 20 > 10 fails.
  if (size > t->options->max_body - t->received) {
    t->failure = "the body is larger than the limit";
    return 0;
  }
  t->received += size;
  if (!(*t->on_chunk)({reinterpret_cast<const uint8_t*>(data), size}, t->total)) {
    t->failure = "the download was stopped";
    return 0;
  }
  return size;
}

}  // namespace

Status get_stream(const std::string& url, const StreamOptions& options,
                  const ChunkHandler& on_chunk) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return error("not an https address: " + url);
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return error("out of memory");
  Transfer t;
  t.curl = curl.get();
  t.options = &options;
  t.on_chunk = &on_chunk;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // This stops curl from using signals for its time-outs, which a threaded program needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zarvo-email-desktop");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // CURLOPT_CAINFO replaces the certificate authorities for this handle, so it is set only for the
  // one host.
  if (!options.trusted_cert_file.empty() && parsed->host() == options.trusted_host)
    curl_easy_setopt(c, CURLOPT_CAINFO, options.trusted_cert_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  // This is checked before rc, since a stop by write_cb shows up there only as a generic write
  // error.
  if (t.failure) return error(*t.failure);
  if (rc != CURLE_OK) return error(std::string("the download failed: ") + curl_easy_strerror(rc));
  // A response without a body never reached the write callback.
  if (auto bad = bad_status(c)) return error(*bad);
  return {};
}

}  // namespace platform::http
