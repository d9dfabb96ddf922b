/*
 * Tests helper::send and the check on which calls may go through it, using a one-shot server on a
 * loopback port the kernel picks. Each ScriptedServer serves exactly one connection on a
 * background task, and that task's future yields the bytes it received. The destructor releases
 * any held connection and waits for the task before it closes the listener. The table tests drive
 * send through status parsing, body repair and the exact request bytes. The timeout tests hand
 * send a fake clock and check how far that clock advanced.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "helper/helper.h"
#include "platform/fake/fake_shell.h"

using helper::Reply;

namespace {

// A loopback server that takes one connection, reads the whole request
// (head and content-length bytes), answers with a scripted text, or with
// nothing at all, and closes.
class ScriptedServer {
 public:
  // The value-initialised sockaddr_in leaves sin_port at 0, so bind lets the kernel choose a free
  // port, which getsockname reads back. listen runs before the constructor returns, so a client
  // that connects before the task reaches accept waits in the backlog of 4.
  explicit ScriptedServer(std::optional<std::string> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // getsockname needs the buffer size in len on entry, and it overwrites len with the real
    // address length.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is held in network byte order, hence ntohs.
    port_ = ntohs(addr.sin_port);
    // The task captures answer by value, so it keeps its own copy after the constructor's argument
    // is gone. Its return value is the request text that request() later hands out.
    request_ = std::async(std::launch::async, [this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      std::string got = read_request(c);
      // An empty string still counts as an answer: nothing is sent and the connection is closed at
      // once.
      if (answer) {
        ::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
        ::close(c);
      } else {
        // Holds the connection open without a word until the test ends.
        hold_.get_future().wait();
        ::close(c);
      }
      return got;
    });
  }
  // release must come first, or a task waiting on hold_ would never finish and the wait below
  // would block for good. valid() is false once request() has already taken the result.
  ~ScriptedServer() {
    release();
    if (request_.valid()) request_.wait();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Blocks until the task has read the request and answered. It can be called only once, because
  // get() leaves the future empty.
  std::string request() { return request_.get(); }
  // released_ stops a second set_value on the promise, which would throw. The destructor calls
  // this again after tests that have already released.
  void release() {
    if (!released_) hold_.set_value();
    released_ = true;
  }

 private:
  // Reads until the head's blank line has arrived, plus as many body bytes as the lowercase
  // content-length header gives, or until the peer closes. Example: if the blank line starts at
  // offset 76 and content-length is 14, it returns once 76 + 4 + 14 = 94 bytes are in.
  static std::string read_request(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto blank = got.find("\r\n\r\n");
      if (blank != std::string::npos) {
        auto at = got.find("content-length: ");
        // 16 is the length of the header name with its colon and space. stoul stops at the first
        // non-digit, so the CRLF after the number is ignored.
        size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= blank + 4 + length) return got;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero means the client closed and a negative value means a failed read; either way,
      // whatever has arrived is taken as the request.
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  // release() completes hold_ so that a silent server can close its connection. request_ carries
  // the request text out of the accept task.
  std::promise<void> hold_;
  bool released_ = false;
  std::future<std::string> request_;
};

}  // namespace

// Each case scripts the server's whole answer. A present reply gives the expected status and body,
// and none means send must fail with the no-answer message. The cases show that a status word that
// is missing, not a number, or above 65535 gives 502 with the body kept. They also show that only
// the first blank line ends the head, that a 70000-byte body arrives whole, and that a head with
// no blank line, or no bytes at all, counts as no answer.
TEST(HelperSend, reads_status_and_body_from_the_answer) {
  struct Case {
    std::optional<std::string> answer;
    std::optional<Reply> reply;  // none: "no answer"
  };
  const std::string big(70000, 'b');
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n\r\nhello", Reply{200, "hello"}},
      {"HTTP/1.1 404 Not Found\r\n\r\n", Reply{404, ""}},
      {"HTTP/1.0 abc\r\n\r\nbody", Reply{502, "body"}},
      {"HTTP/1.0\r\nx-other: 1\r\n\r\nbody", Reply{502, "body"}},
      {"HTTP/1.0\r\n\r\nbody", Reply{502, "body"}},
      {"HTTP/1.0 70000 Big\r\n\r\nbody", Reply{502, "body"}},
      {"HTTP/1.0 65535 Max\r\n\r\nbody", Reply{65535, "body"}},
      {"HTTP/1.0\u00a0201\u2003Created\r\n\r\nx", Reply{201, "x"}},
      {"HTTP/1.0 200 OK\r\n\r\nfirst\r\n\r\nsecond", Reply{200, "first\r\n\r\nsecond"}},
      {"HTTP/1.0 200 OK\r\n\r\n" + big, Reply{200, big}},
      // The status word is a decimal number up to 65535, leading zeros and all.
      {"HTTP/1.0 000200 OK\r\n\r\nbody", Reply{200, "body"}},
      {"HTTP/1.0 00000000065535 OK\r\n\r\nbody", Reply{65535, "body"}},
      {"HTTP/1.0 0065536 OK\r\n\r\nbody", Reply{502, "body"}},
      {"HTTP/1.0 99999999999999999999999 OK\r\n\r\nbody", Reply{502, "body"}},
      // One U+FFFD for each maximal ill-formed subpart.
      {"HTTP/1.0 200 OK\r\n\r\n\xff\xfe", Reply{200, "\ufffd\ufffd"}},
      {"HTTP/1.0 200 OK\r\n\r\na\xe2\x82", Reply{200, "a\ufffd"}},
      {"HTTP/1.0 200 OK\r\n\r\n\xf0\x9f\x98", Reply{200, "\ufffd"}},
      {"HTTP/1.0 200 OK\r\n\r\n\xf0\x9f\x98x\xed\xa0\x80", Reply{200, "\ufffdx\ufffd\ufffd\ufffd"}},
      {std::string("HTTP/1.0 200 OK\r\n\r\na\0\xc3", 22), Reply{200, std::string("a\0\ufffd", 5)}},
      // Repaired before the head is read: the broken byte is no white space.
      {"HTTP/1.0\xc2 200 OK\r\n\r\nbody", Reply{200, "body"}},
      {"HTTP/1.0 200 OK\r\nno blank line", std::nullopt},
      {"", std::nullopt},
  };
  // Each case gets a fresh server, because each server serves exactly one connection.
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    auto got = helper::send(server.port(), "k", "s", "GET", "/api/code", "");
    // Every case sets answer, so the dereference holds. Forty characters keep the failure label
    // short.
    std::string label = c.answer->substr(0, 40);
    if (c.reply) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message;
      EXPECT_EQ(got->status, c.reply->status) << label;
      EXPECT_EQ(got->body, c.reply->body) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message, helper::NO_ANSWER_MESSAGE) << label;
    }
  }
}

TEST(HelperSend, writes_the_request_byte_for_byte) {
  struct Case {
    const char *session, *method, *path, *body, *expected;
  };
  const Case cases[] = {
      {"tok", "GET", "/api/code", "",
       "GET /api/code HTTP/1.0\r\nHost: 127.0.0.1\r\nx-helper-key: key1\r\nx-zarvo-session: tok\r\n"
       "content-type: application/json\r\ncontent-length: 0\r\n\r\n"},
      {"", "POST", "/api/code?run=1", "{\"a\":\"\u20ac\u20ac\"}",
       "POST /api/code?run=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nx-helper-key: key1\r\n"
       "x-zarvo-session: \r\ncontent-type: application/json\r\ncontent-length: 14\r\n\r\n"
       "{\"a\":\"\u20ac\u20ac\"}"},
      {"a\r\nx-evil: 1", "GET", "/api/code", "",
       "GET /api/code HTTP/1.0\r\nHost: 127.0.0.1\r\nx-helper-key: key1\r\nx-zarvo-session: \r\n"
       "content-type: application/json\r\ncontent-length: 0\r\n\r\n"},
      {"a\nb", "GET", "/api/code", "",
       "GET /api/code HTTP/1.0\r\nHost: 127.0.0.1\r\nx-helper-key: key1\r\nx-zarvo-session: \r\n"
       "content-type: application/json\r\ncontent-length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A minimal valid answer lets send succeed, so only the request itself is under test.
    ScriptedServer server(std::string("HTTP/1.0 200 OK\r\n\r\n"));
    ASSERT_TRUE(helper::send(server.port(), "key1", c.session, c.method, c.path, c.body).ok());
    // request() waits for the server task, so the comparison sees the whole request.
    EXPECT_EQ(server.request(), c.expected) << c.path;
  }
}

TEST(HelperSend, a_failed_connection_is_the_systems_text) {
  uint16_t closed_port;
  {
    // With an empty answer, the server closes right after reading without sending anything.
    ScriptedServer server(std::string(""));
    closed_port = server.port();
    // Connect once so that the server's thread ends, then close it.
    (void)helper::send(closed_port, "k", "", "GET", "/api/code", "");
  }
  // Nothing listens on the port any more, so the connect is refused and the error text is the
  // system's description of that.
  auto got = helper::send(closed_port, "k", "", "GET", "/api/code", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Connection refused");
}

// The server holds the connection in silence, so send can end only through its own answer limit.
// The 120-to-121-second window on the fake clock shows that the limit is measured on the clock
// passed in.
TEST(HelperSend, a_helper_that_never_answers_is_given_up_after_two_minutes) {
  ScriptedServer server(std::nullopt);
  platform::FakeClock clock;
  auto start = clock.now();
  auto got = helper::send(server.port(), "k", "", "GET", "/api/code", "", clock.clock());
  // Lets the held connection close, so that the destructor's wait on the task can return.
  server.release();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "The Code Mode helper took too long to answer.");
  EXPECT_GE(clock.now() - start, std::chrono::seconds(120));
  EXPECT_LT(clock.now() - start, std::chrono::seconds(121));
}

TEST(HelperSend, a_connection_that_is_not_taken_is_given_up_after_five_seconds) {
  // A listener with a full queue that never accepts: the kernel drops
  // further connection requests, so the connect stays pending.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This connect completes through the kernel's queue even though accept is never called, and it
  // takes the queue's only place.
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  platform::FakeClock clock;
  auto start = clock.now();
  auto got = helper::send(ntohs(addr.sin_port), "k", "", "GET", "/api/code", "", clock.clock());
  ::close(queued);
  ::close(listener);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "The Code Mode helper took too long to answer.");
  // The 5-to-6-second window shows that the connect limit ends the call, well before the
  // two-minute answer limit.
  EXPECT_GE(clock.now() - start, std::chrono::seconds(5));
  EXPECT_LT(clock.now() - start, std::chrono::seconds(6));
}

// Checks is_code_mode_call directly, and for each refused case also checks that code_request fails
// with the refusal message. Only upper-case GET and POST are admitted, only on /api/code with an
// optional query. A query holding a space or a control character is refused.
TEST(CodeRequest, admits_only_the_code_mode_paths_and_two_methods) {
  struct Case {
    const char* method;
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {"GET", "/api/code", true},        {"POST", "/api/code", true},
      {"GET", "/api/code?", true},       {"POST", "/api/code?a=1&b=%20", true},
      {"GET", "/api/codes", false},      {"GET", "/api/code/x", false},
      {"GET", "/API/code", false},       {"get", "/api/code", false},
      {"PUT", "/api/code", false},       {"GET", "/api/code? x", false},
      {"GET", "/api/code?\nx", false},   {"GET", "/api/code?\r", false},
      {"GET", "/api/code?\x7f", false},  {"GET", std::string("/api/code?\0", 11), false},
      {"GET", "/api/code?\t", false},    {"GET", "", false},
  };
  // The shell manages a fresh Helper state, and its main window supplies the view that
  // code_request is given.
  auto shell = platform::fake::make_shell();
  shell.manage(helper::Helper::make());
  auto view = platform::fake::add_window(shell, "main").view();
  for (const auto& c : cases) {
    EXPECT_EQ(helper::is_code_mode_call(c.method, c.path), c.admitted) << c.method << " " << c.path;
    if (!c.admitted) {
      auto got = helper::code_request(shell, view, c.method, c.path, std::nullopt);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, helper::NOT_CODE_MODE_MESSAGE);
    }
  }
}
