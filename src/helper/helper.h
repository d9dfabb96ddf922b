#pragma once
// The Code Mode helper: a Node.js script ("helper.cjs", shipped beside the
// executable) that the program starts through the user's login shell the
// first time the page makes a Code Mode call, and that relays the page's
// calls to the service with the user's session.
//
// Protocol (both ends are ours):
// - The helper's environment carries ZARVO_HELPER=1, ZARVO_HELPER_SCRIPT (the
//   script's path), ZARVO_HELPER_KEY (the helper key) and ZARVO_API (the
//   service origin), added in that order to the program's own environment.
// - Its first line of standard output is one JSON object: {"port":N} when it
//   listens on 127.0.0.1:N, or {"error":"..."} when it cannot serve. The rest
//   of its output is read and thrown away by a thread of its own.
// - Each request is one HTTP/1.0 exchange on a connection of its own,
//   carrying the key in "x-helper-key" and the session in "x-zarvo-session"
//   (see send()). The helper ends when its standard input closes, which is
//   when the program ends: the program never stops a helper itself.
//
// Locks: `Helper::mutex` guards the running helper. helper::port holds it
// for the whole start, the wait for the first line included (at most
// FIRST_LINE_LIMIT), so that concurrent requests start one child; nobody
// holds it while a request is exchanged. The key never changes and is read
// without a lock.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace helper {

using namespace std::chrono_literals;

// How long a starting helper may take to write its first line, and how long
// one request may take: connecting, and the whole exchange.
inline constexpr platform::Duration FIRST_LINE_LIMIT = 20s;
inline constexpr platform::Duration CONNECT_LIMIT = 5s;
inline constexpr platform::Duration EXCHANGE_LIMIT = 120s;

inline constexpr const char NODE_MESSAGE[] =
    "Code Mode needs Node.js on this computer. Install it from nodejs.org, then try again.";
inline constexpr const char START_TIMEOUT_MESSAGE[] = "The Code Mode helper didn't start in time.";
inline constexpr const char NO_ANSWER_MESSAGE[] = "The Code Mode helper gave no answer.";
inline constexpr const char EXCHANGE_TIMEOUT_MESSAGE[] =
    "The Code Mode helper took too long to answer.";
inline constexpr const char NOT_CODE_MODE_MESSAGE[] = "Not a Code Mode call.";

// A started helper process: its id and the write end of its standard input,
// which the program never writes to and keeps open while the child is
// stored. Move-only; dropping it closes the pipe (and so tells the helper
// to end) but never stops or waits for the process.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  bool ended = false;  // seen ended (and reaped) by helper::port

  Child() = default;
  Child(pid_t p, int fd) : pid(p), stdin_fd(fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

struct Running {
  Child child;
  uint16_t port = 0;
};

// The managed state: the helper key and the running helper.
struct Helper {
  std::string key;  // 32 lower-case hexadecimal digits, fixed for the process
  std::mutex mutex;
  std::optional<Running> running;  // under `mutex`
  // The clock of the first-line wait and of the request time limits.
  platform::Clock clock = platform::system_clock();

  // A fresh key from the system's random generator, no helper yet.
  static std::shared_ptr<Helper> make(platform::Clock clock = platform::system_clock());
};

// The key from the hashing key pair (k0, k1): the SipHash-1-3 values of the
// single byte 0 under (k0, k1) and of the single byte 1 under (k0 + 1, k1),
// each as 16 lower-case hexadecimal digits.
std::string make_key(uint64_t k0, uint64_t k1);

// The login shell that starts the helper: SHELL when it is set and valid
// UTF-8 (the empty text included, which cannot be started), else the shell
// of the user's password entry, else "/bin/sh".
std::string login_shell();

// The port of the running helper, starting one when none runs or the last
// one has ended. Blocks (on a blocking worker) for at most FIRST_LINE_LIMIT
// plus the wait for the lock. Errors are texts for the page.
platform::Result<uint16_t> port(const platform::ShellHandle& shell);

// Reads the helper's standard output after its first line, line by line,
// throwing every line away, until the stream ends; then closes it. `held` is
// what the first-line read had already taken beyond that line.
void drain_helper_output(int fd, std::string held);

// What the first line of a starting helper says: its port, or an error
// text for the page (the Node.js message when the line is not usable).
platform::Result<uint16_t> read_first_line(std::string_view line);

// One HTTP/1.0 request, byte for byte (see request.cpp).
std::string request_text(std::string_view key, std::string_view session, std::string_view method,
                         std::string_view path, std::string_view body);

struct Reply {
  uint16_t status = 0;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The helper's answer read from the bytes of the whole response.
platform::Result<Reply> read_reply(std::string_view bytes);

// One exchange with the helper at 127.0.0.1:port. Errors while connecting,
// writing or reading are the operating system's texts.
platform::Result<Reply> send(uint16_t port, std::string_view key, std::string_view session,
                             std::string_view method, std::string_view path,
                             std::string_view body,
                             const platform::Clock& clock = platform::system_clock());

// Whether the page may make this call: GET or POST, and "/api/code" or a
// path that begins with "/api/code?", with no space or control character.
bool is_code_mode_call(std::string_view method, std::string_view path);

// Starts the helper if needed and relays one call. Runs on a blocking worker.
platform::Result<Reply> relay_to_helper(const platform::ShellHandle& shell,
                                        const std::string& session, const std::string& method,
                                        const std::string& path,
                                        const std::optional<std::string>& body);

// The `code_request` command's body: [status, body] or an error text.
platform::Result<platform::Json> code_request(const platform::ShellHandle& shell,
                                              const platform::PageView& view,
                                              const std::string& method, const std::string& path,
                                              const std::optional<std::string>& body);

}  // namespace helper
