#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "platform/url.h"

namespace platform::http {

namespace {

// curl_global_init is not safe to run while other threads use curl, and
// must run once before any handle exists: every path to a handle passes here.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("unable to set up libcurl");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

X509* read_certificate(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t drop_body(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

struct Client {
  std::string trusted_host;
  std::unique_ptr<X509, CertDeleter> certificate;  // null: none beyond the system's
};

namespace {

// Called by curl with the TLS context of each new connection to the trusted
// host: the extra certificate joins that connection's trust store only.
CURLcode add_trusted_certificate(CURL*, void* ssl_ctx, void* data) {
  X509* cert = static_cast<X509*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_add_cert(store, cert) != 1) {
    // Already present is fine; anything else leaves the system's store as is.
    ERR_clear_error();
  }
  return CURLE_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::string host_of(const std::string& origin) {
  auto url = Url::parse(origin);
  return url ? url->host() : std::string();
}

std::shared_ptr<Client> make_client(Trust trust) {
  global_init();
  auto client = std::make_shared<Client>();
  client->trusted_host = std::move(trust.host);
  if (!trust.certificate_file.empty()) {
    client->certificate.reset(read_certificate(trust.certificate_file));
    if (!client->certificate) {
      log_line("http", "trusted certificate " + trust.certificate_file + " not loaded");
    }
  }
  return client;
}

Result<Response> send(Client& client, const Request& request) {
  global_init();
  auto url = Url::parse(request.url);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    return error("not an http or https URL");
  }
  // A fresh handle, and so a fresh connection, for every request: curl sends
  // a request again by itself when a reused connection dies without an
  // answer, and a POST must go out exactly once per call.
  Easy handle(curl_easy_init());
  if (!handle) return error("unable to make a request");
  CURL* h = handle.get();

  Response response;
  char message[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  bool built = true;
  for (const std::string& line : request.headers) {
    // A line break or NUL in a value would end the header early and let the
    // rest pose as another header or as the body.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return error("a request header holds a line break");
    }
    built = built && headers.add(line);
  }
  // No "Expect: 100-continue" round trip before a large body.
  built = built && headers.add("Expect:");
  if (!built) return error("unable to make a request");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, from any thread
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return error("unsupported method " + request.method);
  }
  if (request.keep_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_body);
  }
  if (client.certificate && url->scheme() == "https" && url->host() == client.trusted_host) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trusted_certificate);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, client.certificate.get());
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) return error(message[0] ? message : curl_easy_strerror(code));
  response.status = static_cast<uint16_t>(status);
  return response;
}

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const StreamLimits* limits = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  bool started = false;
  Instant deadline;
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

bool past_deadline(Transfer& t) {
  if (t.limits->clock.now() < t.deadline) return false;
  t.failure = "the download did not end within its time limit";
  return true;
}

// curl calls this with every chunk and about once a second while nothing
// arrives; non-zero aborts the transfer.
int check_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return past_deadline(*static_cast<Transfer*>(user)) ? 1 : 0;
}

size_t stream_body(char* data, size_t, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (past_deadline(*t)) return 0;
  if (!t->started) {
    t->started = true;
    if ((t->failure = bad_status(t->curl))) return 0;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      t->total = static_cast<uint64_t>(length);
  }
  if (size > t->limits->max_body - t->received) {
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

long whole_seconds(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

Status get_stream(Client& client, const std::string& url, const StreamLimits& limits,
                  const ChunkHandler& on_chunk) {
  global_init();
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != "https") return error("not an https URL");
  Easy handle(curl_easy_init());
  if (!handle) return error("unable to make a request");
  CURL* h = handle.get();
  char message[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.curl = h;
  t.limits = &limits;
  t.on_chunk = &on_chunk;
  t.deadline = deadline_after(limits.clock.now(), limits.max_time);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, whole_seconds(limits.connect_timeout));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds(limits.low_speed_time));
  // Refuses a Content-Length over the limit before the body; the callback
  // counts what comes without one.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_deadline);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (client.certificate && parsed->host() == client.trusted_host) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trusted_certificate);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, client.certificate.get());
  }
  const CURLcode code = curl_easy_perform(h);
  if (t.failure) return error(*t.failure);
  if (code != CURLE_OK) return error(message[0] ? message : curl_easy_strerror(code));
  // A response without a body never reached the callback.
  if (auto bad = bad_status(h)) return error(*bad);
  return {};
}

}  // namespace platform::http
