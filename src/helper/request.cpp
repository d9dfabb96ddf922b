// Code Mode requests: the page's call, admitted, relayed to the helper as
// one HTTP/1.0 exchange (RFC 1945) on the loopback interface.

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "helper/helper.h"
#include "helper/io.h"
#include "helper/site.h"
#include "platform/runtime.h"
#include "platform/text.h"

namespace helper {

// Only GET and POST reach the helper, on "/api/code" exactly or with a query after "?", so
// "/api/codex" is refused. The character scan covers the query too: a space, CR, LF or other
// control byte would break the one-line request line that request_text writes, so such a path is
// refused here rather than sent. Bytes of 128 and above pass.
bool is_code_mode_call(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "POST") return false;
  if (path != "/api/code" && !path.starts_with("/api/code?")) return false;
  for (unsigned char c : path)
    if (c == ' ' || c < 32 || c == 127) return false;
  return true;
}

// Method, path and key go into the text unchecked; code_request admits method and path through
// is_code_mode_call first. The content-length is the body's byte count, so a body "{}" gives
// "content-length: 2".
std::string request_text(std::string_view key, std::string_view session, std::string_view method,
                         std::string_view path, std::string_view body) {
  // A session that could end the header line early is not sent at all.
  bool session_ok = session.find_first_of("\r\n") == std::string_view::npos;
  std::string r;
  r.reserve(160 + key.size() + session.size() + path.size() + body.size());
  r.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
  r.append("Host: 127.0.0.1\r\n");
  r.append("x-helper-key: ").append(key).append("\r\n");
  // The header line is always written; a session that holds CR or LF leaves its value empty.
  r.append("x-zarvo-session: ").append(session_ok ? session : "").append("\r\n");
  r.append("content-type: application/json\r\n");
  r.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n");
  r.append(body);
  return r;
}

namespace {

// The second whitespace-separated word of valid UTF-8 text, if any.
std::optional<std::string_view> second_word(std::string_view text) {
  // Words are split on Unicode white space read through GLib, so the text must be valid UTF-8;
  // read_reply guarantees that. For the head "HTTP/1.0 200 OK" this gives "200".
  int word = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (p < end && platform::is_white_space(g_utf8_get_char(p))) p = g_utf8_next_char(p);
    if (p >= end) break;
    const char* start = p;
    while (p < end && !platform::is_white_space(g_utf8_get_char(p))) p = g_utf8_next_char(p);
    if (++word == 2) return std::string_view(start, static_cast<size_t>(p - start));
  }
  return std::nullopt;
}

// Decimal digits only, as many as there are ("000200" is 200), up to 65535.
std::optional<uint16_t> status_number(std::string_view word) {
  // "2xx" and "" give none; "70000" gives none once the running value passes 65535. Any number up
  // to 65535 is taken, "0" included, whether or not it is an HTTP status.
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Stop before a long word could overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// A socket that is closed on every way out.
struct Socket {
  // Every return from send, error or not, closes the socket through this destructor.
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

platform::Error os_error(int err) { return platform::error(io::os_error_text(err)); }

}  // namespace

// Invalid bytes are replaced before the search, so the body handed back is UTF-8 as well. The head
// is everything before the first blank line, and the body is everything after it, whatever the
// content-length says. A reply with no blank line, such as a connection closed before any byte, is
// the no-answer error.
platform::Result<Reply> read_reply(std::string_view bytes) {
  std::string text = platform::utf8_with_replacements(bytes);
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return platform::error(NO_ANSWER_MESSAGE);
  std::string_view head(text.data(), blank);
  uint16_t status = 502;  // when the status cannot be read
  if (auto word = second_word(head))
    if (auto n = status_number(*word)) status = *n;
  return Reply{status, text.substr(blank + 4)};
}

platform::Result<Reply> send(uint16_t port, std::string_view key, std::string_view session,
                             std::string_view method, std::string_view path,
                             std::string_view body, const platform::Clock& clock) {
  // Both limits count from this one instant: connecting may use 5 s of the 120 s that the whole
  // exchange (connect, write and read) may take.
  auto start = clock.now();
  auto connect_deadline = start + CONNECT_LIMIT, deadline = start + EXCHANGE_LIMIT;
  Socket s;
  // A non-blocking socket makes each wait go through wait_fd, so its deadline and a simulated
  // clock govern every step.
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return os_error(errno);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS, and EINTR too, leave the connection going on in the background. Writability only
  // marks its end, and SO_ERROR then gives its own result, such as ECONNREFUSED when nothing
  // listens on the port.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    auto ready = io::wait_fd(s.fd, POLLOUT, connect_deadline, clock);
    if (ready == io::Ready::timeout) return platform::error(EXCHANGE_TIMEOUT_MESSAGE);
    if (ready == io::Ready::failed) return os_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }

  std::string request = request_text(key, session, method, path, body);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection the helper has closed into an EPIPE error instead of a
    // SIGPIPE that would end the program.
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = io::wait_fd(s.fd, POLLOUT, deadline, clock);
      if (ready == io::Ready::timeout) return platform::error(EXCHANGE_TIMEOUT_MESSAGE);
      if (ready == io::Ready::failed) return os_error(errno);
      continue;
    }
    return os_error(errno);
  }

  // Until the helper closes the connection; our own sending side stays open.
  std::string answer;
  char buf[16384];
  // HTTP/1.0 ends the response by closing the connection, so reading runs to end of stream, and
  // the reply's content-length is never used to stop.
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = io::wait_fd(s.fd, POLLIN, deadline, clock);
      if (ready == io::Ready::timeout) return platform::error(EXCHANGE_TIMEOUT_MESSAGE);
      if (ready == io::Ready::failed) return os_error(errno);
      continue;
    }
    return os_error(errno);
  }
  return read_reply(answer);
}

platform::Result<Reply> relay_to_helper(const platform::ShellHandle& shell,
                                        const std::string& session, const std::string& method,
                                        const std::string& path,
                                        const std::optional<std::string>& body) {
  // This may start the helper under Helper::mutex; the exchange below runs with no lock held.
  // helper::port has already required the Helper state, so `h` is set.
  auto port = helper::port(shell);
  if (!port) return port.error();
  auto h = shell.state<Helper>();
  // A missing body goes out as an empty one with content-length 0.
  return send(*port, h->key, session, method, path, body.value_or(""), h->clock);
}

platform::Result<platform::Json> code_request(const platform::ShellHandle& shell,
                                              const platform::PageView& view,
                                              const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body) {
  // The call is checked before any helper is started. The session is read from the view on the
  // calling thread, and the lambda captures copies for the blocking worker.
  if (!is_code_mode_call(method, path)) return platform::error(NOT_CODE_MODE_MESSAGE);
  std::string session = helper::session(view);
  auto relayed = platform::blocking::run(
      [shell, session, method, path, body] { return relay_to_helper(shell, session, method, path, body); });
  // There are two levels of failure. The outer one is the worker itself, and the inner one is the
  // relay's error text. A helper's HTTP error still arrives as a reply, for example [404, "..."].
  if (!relayed) return relayed.error();  // the blocking work ended abnormally
  if (!*relayed) return relayed->error();
  return platform::Json::array({(*relayed)->status, (*relayed)->body});
}

}  // namespace helper
