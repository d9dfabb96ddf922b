/*
 * Tests app::dispatch_command, and the bridge in front of it, through the Dispatch fixture. Each
 * call packs a command name and arguments with the fake shell's main window and view. It adds a
 * Responder whose answer is pushed into a channel. answer() waits up to ten seconds for that
 * answer. The tests check which names the dispatcher claims and that synchronous commands answer
 * before it returns. They also check how argument errors are worded, and that unserved commands
 * are refused either as not found or as not allowed.
 */
#include "main/commands.h"

#include <gtest/gtest.h>

#include "meeting/recorder.h"
#include "platform/channel.h"
#include "platform/fake/fake_shell.h"

using namespace platform;

namespace {

struct Dispatch : ::testing::Test {
  ShellHandle shell = fake::make_shell();
  PageWindow main = fake::add_window(shell, "main");
  Sender<Result<Json>> tx;
  Receiver<Result<Json>> rx;
  // Both ends start empty and are then replaced by the pair from channel, because a structured
  // binding cannot appear in a member initialiser list.
  Dispatch() : tx(nullptr), rx(nullptr) {
    auto [s, r] = channel<Result<Json>>();
    tx = std::move(s);
    rx = std::move(r);
  }

  Call call(std::string command, Json args = Json::object()) {
    // Each Responder captures its own copy of the sender, so every call made by the fixture
    // reports into the same receiver.
    auto sender = tx;
    return Call{command, std::move(args), main, main.view(), shell,
                Responder(command, [sender](Result<Json> r) { sender.send(std::move(r)); })};
  }
  Result<Json> answer() {
    auto got = rx.recv_timeout(std::chrono::seconds(10));
    // A time-out becomes an error, so a test comparing the answer fails instead of blocking.
    if (!got.ok()) return error("no answer");
    return std::move(*got.value);
  }
  bool answered_now() { return rx.try_recv().ok(); }
};

}  // namespace

// The dispatcher returns false for names that differ only in case and for unknown or empty names,
// and it leaves their responders unanswered.
TEST_F(Dispatch, knows_exactly_the_nine_names) {
  for (const char* name : {"Meeting_start", "window_Buttons", "foo", ""}) {
    auto c = call(name);
    EXPECT_FALSE(app::dispatch_command(c)) << name;
    EXPECT_FALSE(c.responder.answered());
  }
}

TEST_F(Dispatch, window_buttons_stores_the_point_only_with_both_numbers) {
  // A known point is stored first, so a rejected call can be seen to leave y at 30.
  app::WINDOW_BUTTONS.with([](app::ButtonPoint& p) { p = {18, 30}; });
  struct Case {
    Json args;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{{"x", "18"}, {"y", 35}}, "invalid args `x` for command `window_buttons`: expected a number"},
      {{{"x", 20}}, "invalid args `y` for command `window_buttons`: expected a number"},
      {{{"x", 18}, {"y", 35}, {"z", "ignored"}}, std::nullopt},
  };
  // The first two cases are rejected, one for a string x and one for a missing y, and they leave
  // the point unchanged. The third case has an extra key, which is ignored, and it stores 18 and
  // 35.
  for (const auto& c : cases) {
    auto request = call("window_buttons", c.args);
    ASSERT_TRUE(app::dispatch_command(request));
    ASSERT_TRUE(request.responder.answered());  // before the dispatcher returned
    auto got = answer();
    if (c.error) {
      EXPECT_EQ(got.error().message, *c.error);
      EXPECT_EQ(app::WINDOW_BUTTONS.copy().y, 30);
    } else {
      EXPECT_EQ(got.value(), Json(nullptr));
    }
  }
  auto p = app::WINDOW_BUTTONS.copy();
  EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(18.0, 35.0));
}

TEST_F(Dispatch, preview_commands_answer_before_the_dispatcher_returns) {
  for (const char* name : {"preview_hide", "preview_reload"}) {
    auto c = call(name);
    ASSERT_TRUE(app::dispatch_command(c));
    ASSERT_TRUE(c.responder.answered());
    EXPECT_EQ(answer().value(), Json(nullptr)) << name;
  }
  // The call is missing height, so it fails argument checking before its URL is looked at.
  auto show = call("preview_show", {{"url", "http://localhost:5173/"}, {"x", 1}, {"y", 2}, {"width", 3}});
  ASSERT_TRUE(app::dispatch_command(show));
  EXPECT_EQ(answer().error().message,
            "invalid args `height` for command `preview_show`: expected a number");
  // All the numbers are present here, and this https URL is refused with the own-servers message.
  auto refused = call("preview_show", {{"url", "https://localhost:5173/"}, {"x", 1}, {"y", 2},
                                       {"width", 3}, {"height", 4}, {"covered", false}});
  ASSERT_TRUE(app::dispatch_command(refused));
  EXPECT_EQ(answer().error().message, "Previews are this computer's own servers only.");
}

TEST_F(Dispatch, asynchronous_commands_take_their_arguments_on_a_task) {
  // A Recorder is added to the shell before the meeting commands run. Errors are matched by
  // substring, so a message carrying more text still passes.
  shell.manage(std::make_shared<meeting::Recorder>());
  const struct {
    const char* name;
    Json args;
    Result<Json> expected;
  } cases[] = {
      {"meeting_start", Json::object(),
       error("invalid args `id` for command `meeting_start`: expected a string")},
      {"meeting_start", {{"id", "not-a-meeting"}}, error("Not a meeting.")},
      {"meeting_allowed", {{"unused", 1}}, Json(true)},
      {"meeting_stop", Json::object(), Json(nullptr)},
      {"meeting_keep", Json::object(), Json(nullptr)},
      {"code_request", {{"method", "GET"}, {"path", "/x"}}, error("Not a Code Mode call.")},
  };
  for (const auto& c : cases) {
    auto request = call(c.name, c.args);
    ASSERT_TRUE(app::dispatch_command(request));
    auto got = answer();
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value()) << c.name;
    } else {
      EXPECT_NE(got.error().message.find(c.expected.error().message), std::string::npos) << c.name;
    }
  }
}

TEST_F(Dispatch, an_admitted_name_it_does_not_know_is_not_found) {
  // The bridge checks its access list first. An admitted name reaches dispatch_command, and since
  // the dispatcher does not know it, the call is answered as not found. A name the list does not
  // admit is refused before dispatch.
  Bridge bridge{&shell.config().access, {}, app::dispatch_command};
  // The table admits this shell command; with no component serving it the
  // call reaches the dispatcher, which does not know it.
  handle_call(bridge, call("set_window_badge_count"));
  EXPECT_EQ(answer().error().message, "Command set_window_badge_count not found");
  handle_call(bridge, call("no_such_command"));
  EXPECT_EQ(answer().error().message, "Command no_such_command not allowed by ACL");
}
