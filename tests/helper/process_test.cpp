/*
 * Tests how the helper process is started and how its port is learned. helper::port runs `node`
 * through the login shell set up by fake_node::Env and reads the child's first output line with
 * read_first_line. It keeps the child as running only when that line gives a valid port. Later
 * requests reuse the kept child, and one that failed or exited is started again. Env swaps HOME
 * and SHELL and counts starts in a file, so each test builds its Env before its shell.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_node.h"
#include "helper/helper.h"
#include "helper/site.h"

// Spelled out here, byte for byte, rather than taken from the program.
const std::string NODE_MESSAGE =
    "Code Mode needs Node.js on this computer. Install it from nodejs.org, then try again.";

namespace {

// Waits for a condition a child process brings about; never for a time rule.
template <class F>
bool eventually(F condition) {
  // At most 1000 tries, 10 ms apart: about ten seconds before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  // Reads the whole file; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HelperFirstLine, decides_between_port_error_and_the_node_message) {
  struct Case {
    const char* line;
    std::optional<uint16_t> port;
    std::string error;
  };
  // Accepted: one JSON object, with JSON white space around it, whose port is an integer from 0 to
  // 65535. A string error field wins over the port and becomes the message, even when empty; an
  // error that is not a string is ignored. Anything else gives NODE_MESSAGE, including fractions,
  // exponents, negative zero, a second value, an invalid byte or a byte-order mark.
  const Case cases[] = {
      {R"({"port":5123})", 5123, ""},
      {R"( {"port":0} )", 0, ""},
      {R"({"port":65535})", 65535, ""},
      {R"({"error":"no ZARVO_API","port":5123})", std::nullopt, "no ZARVO_API"},
      {R"({"error":""})", std::nullopt, ""},
      {R"({"error":7,"port":5123})", 5123, ""},
      {R"({"port":"5123"})", std::nullopt, NODE_MESSAGE},
      {R"({"port":-1})", std::nullopt, NODE_MESSAGE},
      {R"({"port":-0})", std::nullopt, NODE_MESSAGE},
      {R"({"port":5123.5})", std::nullopt, NODE_MESSAGE},
      {R"({"port":5123.0})", std::nullopt, NODE_MESSAGE},
      {R"({"port":5e3})", std::nullopt, NODE_MESSAGE},
      {R"({"port":65536})", std::nullopt, NODE_MESSAGE},
      {R"([5123])", std::nullopt, NODE_MESSAGE},
      {R"({"port":5123} {"port":1})", std::nullopt, NODE_MESSAGE},
      {"", std::nullopt, NODE_MESSAGE},
      {"\xff{\"port\":1}", std::nullopt, NODE_MESSAGE},
      // A byte-order mark is no JSON white space.
      {"\xef\xbb\xbf{\"port\":5123}", std::nullopt, NODE_MESSAGE},
      {"\xef\xbb\xbf{\"error\":\"x\"}", std::nullopt, NODE_MESSAGE},
  };
  for (const auto& c : cases) {
    auto got = helper::read_first_line(c.line);
    // Cases that name a port expect success with that value; the rest expect failure with the
    // given text.
    if (c.port) {
      ASSERT_TRUE(got.ok()) << c.line;
      EXPECT_EQ(*got, *c.port) << c.line;
    } else {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(got.error().message, c.error) << c.line;
    }
  }
}

TEST(HelperStart, runs_node_through_the_login_shell_with_the_four_variables) {
  fake_node::Env env;
  // The script writes the four variables to a file and prints a valid first line. It then keeps
  // running by reading its input until that closes.
  env.node("printf 'HELPER=%s SCRIPT=%s KEY=%s API=%s\\n' \"$ZARVO_HELPER\" \"$ZARVO_HELPER_SCRIPT\" "
           "\"$ZARVO_HELPER_KEY\" \"$ZARVO_API\" > '" + env.file("env").string() + "'\n"
           "echo '{\"port\":5123}'\nexec cat > /dev/null");
  auto shell = env.shell();
  auto port = helper::port(shell);
  ASSERT_TRUE(port.ok()) << port.error().message;
  EXPECT_EQ(*port, 5123);
  // The key expected in the file is the one the Helper state holds.
  auto h = shell.state<helper::Helper>();
  EXPECT_EQ(read_file(env.file("env")),
            "HELPER=1 SCRIPT=" + (env.file("resources") / "helper.cjs").string() + " KEY=" + h->key +
                " API=" + helper::site() + "\n");
  // A second request finds it running.
  EXPECT_EQ(*helper::port(shell), 5123);
  // The starts file gains one line per run of the script, so one line means the second request
  // reused the child.
  EXPECT_EQ(env.start_count(), 1);
}

TEST(HelperStart, a_child_that_does_not_serve_is_not_stored) {
  struct Case {
    const char* node;
    std::string error;
  };
  // Scripts that report an error, give a bad port or exit without a line; those ending in `exec
  // cat` stay alive after the line.
  const Case cases[] = {
      {R"(echo '{"error":"Code Mode needs Node.js 18 or later.","port":5123}'; exec cat)",
       "Code Mode needs Node.js 18 or later."},
      {R"(echo '{"error":""}'; exec cat)", ""},
      {R"(echo '{"port":"5123"}'; exec cat)", NODE_MESSAGE},
      {R"(echo '{"port":-5}')", NODE_MESSAGE},
      {R"(echo '{"port":5123.5}')", NODE_MESSAGE},
      {R"(echo '[5123]')", NODE_MESSAGE},
      {"exit 0", NODE_MESSAGE},
      {"exit 127", NODE_MESSAGE},
  };
  for (const auto& c : cases) {
    fake_node::Env env;
    env.node(c.node);
    auto shell = env.shell();
    auto got = helper::port(shell);
    ASSERT_FALSE(got.ok()) << c.node;
    EXPECT_EQ(got.error().message, c.error) << c.node;
    // A failed start leaves nothing in running.
    EXPECT_FALSE(shell.state<helper::Helper>()->running) << c.node;
    // Nothing stored: the next request starts again.
    (void)helper::port(shell);
    // The second request runs the script again, so the starts file holds two lines.
    EXPECT_EQ(env.start_count(), 2) << c.node;
  }
}

TEST(HelperStart, output_after_the_first_line_goes_to_the_draining_thread) {
  fake_node::Env env;
  // One write: the first line and 256 KiB more, more than a pipe holds, so
  // the script gets past it only when someone reads the rest.
  env.node("{ echo '{\"port\":5123}'; head -c 262144 /dev/zero | tr '\\0' 'x'; echo; "
           "echo '{\"error\":\"never parsed\"}'; } | cat\n"
           "touch '" + env.file("drained").string() + "'\nexec cat > /dev/null");
  auto shell = env.shell();
  auto port = helper::port(shell);
  ASSERT_TRUE(port.ok()) << port.error().message;
  EXPECT_EQ(*port, 5123);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(env.file("drained")); }));
}

TEST(HelperStart, shell_unset_uses_the_password_entry_and_empty_fails) {
  {
    fake_node::Env env;
    env.node("echo '{\"port\":6000}'; exec cat > /dev/null");
    ::unsetenv("SHELL");
    auto shell = env.shell();
    auto port = helper::port(shell);
    ASSERT_TRUE(port.ok()) << port.error().message;
    EXPECT_EQ(*port, 6000);
  }
  {
    fake_node::Env env;
    env.node("echo '{\"port\":6000}'; exec cat > /dev/null");
    ::setenv("SHELL", "", 1);
    auto shell = env.shell();
    auto port = helper::port(shell);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message, NODE_MESSAGE);
    EXPECT_EQ(env.start_count(), 0);
  }
}

TEST(HelperStart, a_helper_that_exits_is_started_again_with_the_same_key) {
  fake_node::Env env;
  // The script prints its line and exits at once, so the kept child ends soon after serving.
  env.node("echo '{\"port\":5123}'");
  auto shell = env.shell();
  ASSERT_TRUE(helper::port(shell).ok());
  // Once it has exited, a request starts a new one.
  EXPECT_TRUE(eventually([&] {
    (void)helper::port(shell);
    return env.start_count() >= 2;
  }));
  std::string key = shell.state<helper::Helper>()->key;
  // Each run appends the key it was given; two identical lines show that the restart reused the
  // key.
  EXPECT_EQ(read_file(env.starts()), key + "\n" + key + "\n");
}

TEST(HelperStart, two_requests_at_once_start_one_child) {
  fake_node::Env env;
  // The 0.3 s pause keeps the first start unfinished while the second request arrives. Both
  // requests must get its port from a single start.
  env.node("sleep 0.3; echo '{\"port\":5123}'; exec cat > /dev/null");
  auto shell = env.shell();
  auto a = std::async(std::launch::async, [&] { return helper::port(shell); });
  auto b = std::async(std::launch::async, [&] { return helper::port(shell); });
  auto pa = a.get(), pb = b.get();
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(*pa, 5123);
  EXPECT_EQ(*pb, 5123);
  EXPECT_EQ(env.start_count(), 1);
}

TEST(HelperStart, gives_up_on_a_silent_helper_after_twenty_seconds) {
  fake_node::Env env;
  // Keeps its output open and says nothing; ends when its input closes.
  env.node("exec cat");
  // The timeout is measured on the fake clock, so the elapsed time it shows must land between 20
  // and 21 seconds.
  platform::FakeClock clock;
  auto shell = env.shell(clock.clock());
  auto start = clock.now();
  auto got = helper::port(shell);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "The Code Mode helper didn't start in time.");
  EXPECT_GE(clock.now() - start, std::chrono::seconds(20));
  EXPECT_LT(clock.now() - start, std::chrono::seconds(21));
  EXPECT_FALSE(shell.state<helper::Helper>()->running);
}

TEST(HelperStart, a_resource_directory_that_cannot_be_found_is_the_shells_error) {
  fake_node::Env env;
  env.node("echo '{\"port\":5123}'; exec cat > /dev/null");
  auto shell = env.shell();
  // The failure is set after the shell is built, and port reports the shell's message without
  // starting the script.
  platform::fake::with_shell(shell, [](auto& s) { s.resource_dir_fails = true; });
  auto got = helper::port(shell);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "no resource directory");
  EXPECT_EQ(env.start_count(), 0);
}

TEST(HelperStart, port_zero_is_taken_and_the_request_fails_to_connect) {
  fake_node::Env env;
  // Port 0 passes read_first_line and is kept as running, so the request tries that port and its
  // connection is refused.
  env.node("echo '{\"port\":0}'; exec cat > /dev/null");
  auto shell = env.shell();
  auto view = platform::fake::add_window(shell, "main").view();
  auto got = helper::code_request(shell, view, "GET", "/api/code", std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Connection refused");
  EXPECT_EQ(shell.state<helper::Helper>()->running->port, 0);
}
