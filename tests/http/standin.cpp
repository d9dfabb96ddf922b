#include "standin.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace standin {

namespace {

// Binding port 0 and reading the address back gives a port the kernel chose as free. The socket is
// closed before the server binds that port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

struct Running {
  Service service;
  std::filesystem::path dir;
  // Runs at program exit through the static in service(). waitpid reaps the child before its
  // directory is removed.
  ~Running() {
    if (service.pid > 0) {
      ::kill(service.pid, SIGTERM);
      ::waitpid(service.pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Running> start() {
  auto r = std::make_unique<Running>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the write through tmpl.data().
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
  r->dir = tmpl;
  r->service.certificate = (r->dir / "cert.pem").string();
  const std::string port = std::to_string(free_port());
  const std::string other = std::to_string(free_port());
  r->service.origin = "https://localhost:" + port;

  int out[2];
  // O_CLOEXEC keeps the pipe out of the exec'd server, except for the stdout copy made by dup2,
  // which does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  pid_t pid = ::fork();
  // In the child, stdout becomes the pipe's write end, so the parent can read the ready line. If
  // execl fails, _exit(127) ends the copy without running the parent's static destructors.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test binary
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(STANDIN_NODE, STANDIN_NODE, STANDIN_SERVER, "--port", port.c_str(), "--other-port",
            other.c_str(), "--cert-out", r->service.certificate.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  r->service.pid = pid;
  // The server says when both ports listen.
  std::string said;
  // The parent has closed its write end, so read returns 0 once the child exits, which ends the
  // wait early. The loop also stops at the 30-second deadline or on a poll time-out or error, and
  // the marker is checked again after the loop.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (said.find("stand-in service on") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // A throw here leaves the static in service() uninitialised, so the next call to service() tries
  // start again.
  if (said.find("stand-in service on") == std::string::npos) {
    throw std::runtime_error("the stand-in did not start: " + said);
  }
  return r;
}

// Throws only on a transport failure; any HTTP status is returned as a reply.
platform::http::Response call(const std::string& method, const std::string& path,
                              std::string body = {}) {
  platform::http::Request request;
  request.method = method;
  request.url = service().origin + path;
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(20);
  auto got = platform::http::send(*trusting_client(), request);
  if (!got) throw std::runtime_error("stand-in control " + path + ": " + got.error().message);
  return *got;
}

}  // namespace

const Service& service() {
  // The static is initialised once, even with concurrent callers, and destroyed at exit.
  static std::unique_ptr<Running> running = start();
  return running->service;
}

std::shared_ptr<platform::http::Client> trusting_client() {
  return platform::http::make_client({"localhost", service().certificate});
}

void reset() {
  call("POST", "/standin/meetings/reset");
}

void script(const platform::Json& answers) {
  call("POST", "/standin/meetings/script", answers.dump());
}

platform::Json received() {
  return platform::Json::parse(call("GET", "/standin/meetings/received").body);
}

std::string body(size_t n) {
  return call("GET", "/standin/meetings/received/" + std::to_string(n) + "/body").body;
}

}  // namespace standin
