// The helper process: its key, its start through the login shell, its first
// line and the thread that drains the rest of its output.

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/helper.h"
#include "helper/io.h"
#include "helper/siphash.h"
#include "helper/site.h"
#include "platform/log.h"

extern char** environ;

namespace helper {

// Child

Child::Child(Child&& other) noexcept
    : pid(other.pid), stdin_fd(other.stdin_fd), ended(other.ended) {
  other.pid = -1;
  other.stdin_fd = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (stdin_fd >= 0) ::close(stdin_fd);
    pid = other.pid;
    stdin_fd = other.stdin_fd;
    ended = other.ended;
    other.pid = -1;
    other.stdin_fd = -1;
  }
  return *this;
}

Child::~Child() {
  if (stdin_fd >= 0) ::close(stdin_fd);
}

// The key

std::string make_key(uint64_t k0, uint64_t k1) {
  const char zero = 0, one = 1;
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx",
                static_cast<unsigned long long>(siphash13(k0, k1, std::string_view(&zero, 1))),
                static_cast<unsigned long long>(siphash13(k0 + 1, k1, std::string_view(&one, 1))));
  return text;
}

std::shared_ptr<Helper> Helper::make(platform::Clock clock) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) platform::fatal("no random bytes for the helper key");
    got += static_cast<size_t>(n);
  }
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= uint64_t(bytes[i]) << (8 * i);
    k1 |= uint64_t(bytes[8 + i]) << (8 * i);
  }
  auto h = std::make_shared<Helper>();
  h->key = make_key(k0, k1);
  h->clock = std::move(clock);
  return h;
}

// The start

std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && g_utf8_validate(shell, -1, nullptr))
    return shell;
  // The user's own login shell, as the password database has it.
  std::vector<char> buf(16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell)
    return found->pw_shell;
  return "/bin/sh";
}

namespace {

constexpr const char COMMAND_LINE[] = "exec node \"$ZARVO_HELPER_SCRIPT\"";

// The child's environment: ours, with the four variables (re)set last, in
// their order.
std::vector<std::string> child_environment(const std::string& script, const std::string& key) {
  const std::pair<const char*, std::string> ours[] = {
      {"ZARVO_HELPER", "1"},
      {"ZARVO_HELPER_SCRIPT", script},
      {"ZARVO_HELPER_KEY", key},
      {"ZARVO_API", site()},
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : ours)
      if (entry.size() > std::strlen(name) && entry.starts_with(name) &&
          entry[std::strlen(name)] == '=')
        replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : ours) env.push_back(std::string(name) + "=" + value);
  return env;
}

struct Started {
  Child child;
  int stdout_fd = -1;
};

// Starts the login shell with the helper's command line. Standard input
// and output are new pipes; standard error is ours.
std::optional<Started> start_child(const std::string& shell, const std::string& script,
                                   const std::string& key) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> env = child_environment(script, key);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = shell, login = "-l", command = "-c", line = COMMAND_LINE;
  char* argv[] = {arg0.data(), login.data(), command.data(), line.data(), nullptr};

  pid_t pid = -1;
  // posix_spawnp looks a bare name up in PATH, as a shell would; an empty
  // name cannot be started.
  int err = shell.empty() ? ENOENT
                          : ::posix_spawnp(&pid, shell.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err != 0) {
    platform::log_line("helper", "the login shell " + shell + " did not start: " +
                                     io::os_error_text(err));
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return Started{Child(pid, in[1]), out[0]};
}

// A child the program does not keep: its pipes close, and a thread reaps it
// whenever it ends so that it leaves no zombie behind. It is never stopped.
void let_go(Started started) {
  if (started.stdout_fd >= 0) ::close(started.stdout_fd);
  pid_t pid = started.child.pid;
  started.child = Child();
  try {
    std::thread([pid] { while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is only left unreaped.
  }
}

enum class LineStatus { line, timeout };

// The first line: bytes up to the first line feed (a carriage return before
// it dropped), or up to the end of the stream. A read error, or the end
// before any byte, gives the empty line. Bytes read beyond the line stay in
// `held`.
LineStatus first_line(int fd, std::string& line, std::string& held, platform::Instant deadline,
                      const platform::Clock& clock) {
  char buf[8192];
  for (;;) {
    if (auto nl = held.find('\n'); nl != std::string::npos) {
      line = held.substr(0, nl);
      held.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineStatus::line;
    }
    auto ready = io::wait_fd(fd, POLLIN, deadline, clock);
    if (ready == io::Ready::timeout) return LineStatus::timeout;
    ssize_t n = ready == io::Ready::yes ? ::read(fd, buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      line.clear();
      held.clear();
      return LineStatus::line;
    }
    if (n == 0) {
      line = std::move(held);
      held.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineStatus::line;
    }
    held.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

platform::Result<uint16_t> read_first_line(std::string_view line) {
  // Not UTF-8, or not exactly one JSON value: JSON null. The parser would
  // skip a leading byte-order mark, which JSON text (RFC 8259) never holds.
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  platform::Json value;
  if (g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) &&
      !line.starts_with(BOM))
    value = platform::Json::parse(line, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (value.is_object()) {
    if (auto e = value.find("error"); e != value.end() && e->is_string())
      return platform::error(e->get<std::string>());
    // A non-negative integer written without sign, fraction or exponent;
    // a port beyond 65535 is as unusable as none.
    if (auto p = value.find("port"); p != value.end() && p->is_number_unsigned() &&
                                     p->get<uint64_t>() <= 65535)
      return static_cast<uint16_t>(p->get<uint64_t>());
  }
  return platform::error(NODE_MESSAGE);
}

void drain_helper_output(int fd, std::string held) {
  // What arrived with the first line is thrown away with the rest.
  held.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

platform::Result<uint16_t> port(const platform::ShellHandle& shell) {
  auto h = shell.state<Helper>();
  if (!h) platform::fatal("state not managed: Helper");
  std::lock_guard lock(h->mutex);

  if (h->running && !h->running->child.ended) {
    int status = 0;
    pid_t r = ::waitpid(h->running->child.pid, &status, WNOHANG);
    // Still running, or the question itself failed: the stored port.
    if (r <= 0) return h->running->port;
    h->running->child.ended = true;
  }

  auto dir = shell.resource_dir();
  if (!dir) return dir.error();
  std::string script = (*dir / "helper.cjs").string();

  auto started = start_child(login_shell(), script, h->key);
  if (!started) return platform::error(NODE_MESSAGE);

  std::string line, held;
  auto status = first_line(started->stdout_fd, line, held, h->clock.now() + FIRST_LINE_LIMIT,
                           h->clock);
  if (status == LineStatus::timeout) {
    platform::log_line("helper", "no first line from the helper in time; letting it go");
    let_go(std::move(*started));
    return platform::error(START_TIMEOUT_MESSAGE);
  }
  auto port = read_first_line(line);
  if (!port) {
    let_go(std::move(*started));
    return port;
  }
  int fd = started->stdout_fd;
  try {
    std::thread(drain_helper_output, fd, std::move(held)).detach();
  } catch (const std::system_error&) {
    let_go(std::move(*started));
    throw std::runtime_error("failed to spawn thread");
  }
  started->stdout_fd = -1;
  // The old pair, if any, goes now; its child has ended.
  h->running = Running{std::move(started->child), *port};
  return *port;
}

}  // namespace helper
