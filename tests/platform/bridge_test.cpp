/*
 * Tests the command bridge, using a fixture that gives a fake shell one window, main, and a Bridge
 * built from the shell's access table, one component handler and a fallback dispatcher. Each Call
 * goes through handle_call, and every answer is recorded through Answers. The tests check that
 * admitted commands reach one handler and are answered once, and that refused or unknown commands
 * get their error texts. They also check that a Responder answers exactly once when copied or
 * dropped, and how arg and optional_arg read typed arguments.
 */
#include "platform/bridge.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

using namespace platform;

namespace {

// Collects, in order, every result delivered by responders made here, so a test can count answers
// and read their texts by index.
struct Answers {
  std::vector<Result<Json>> got;
  Responder responder(std::string command) {
    // The lambda captures this, so an Answers must outlive every responder it hands out; as a
    // fixture member it does.
    return Responder(std::move(command), [this](Result<Json> r) { got.push_back(std::move(r)); });
  }
};

struct BridgeFixture : ::testing::Test {
  ShellHandle shell = fake::make_shell();
  // Members are built in declaration order, so shell exists before main is added to it, and
  // answers exists before bridge.
  PageWindow main = fake::add_window(shell, "main");
  Answers answers;
  std::vector<std::string> dispatched, component_calls;
  // The bridge gets the shell's access table, a component table holding only start_window_drag,
  // and a fallback dispatcher for the rest; each handler records the command and resolves with
  // null, so each admitted call yields one ok answer.
  Bridge bridge{&shell.config().access,
                {{"start_window_drag", [this](Call& c) {
                    component_calls.push_back(c.command);
                    c.responder.resolve(nullptr);
                  }}},
                [this](Call& c) {
                  // Returning false means the dispatcher does not know the command; the second
                  // test expects that to produce the not found text.
                  if (c.command != "meeting_keep") return false;
                  dispatched.push_back(c.command);
                  c.responder.resolve(nullptr);
                  return true;
                }};

  // Addresses the call to main unless another window is given, takes the view from that window,
  // and tags the responder with the command name, which the error texts repeat.
  Call call(std::string command, Json args = Json::object(), std::optional<PageWindow> w = {}) {
    PageWindow window = w.value_or(main);
    return Call{command, std::move(args), window, window.view(), shell,
                answers.responder(command)};
  }
};

}  // namespace

TEST_F(BridgeFixture, admitted_calls_reach_their_handler_and_are_answered_once) {
  // One call to each route: the dispatcher takes meeting_keep and the component table takes
  // start_window_drag.
  handle_call(bridge, call("meeting_keep"));
  handle_call(bridge, call("start_window_drag"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_TRUE(answers.got[0].ok());
  EXPECT_EQ(dispatched, std::vector<std::string>{"meeting_keep"});
  EXPECT_EQ(component_calls, std::vector<std::string>{"start_window_drag"});
}

TEST_F(BridgeFixture, refused_and_unknown_calls_get_their_texts) {
  handle_call(bridge, call("Meeting_keep"));  // not in the table at all
  // Admitted by the table but unknown to the dispatcher: only reachable when
  // table and dispatcher disagree, as here (the fake dispatcher knows one).
  handle_call(bridge, call("meeting_stop"));
  // The same command is refused from a second window and from main once its view's URL changes, so
  // admission depends on the calling window's page, not only on the command name.
  auto other = fake::add_window(shell, "main2", "https://zarvo.email/");
  handle_call(bridge, call("meeting_keep", Json::object(), other));
  fake::with_view(main.view(), [](fake::ViewState& v) { v.url = *Url::parse("https://evil.test/"); });
  handle_call(bridge, call("meeting_keep"));
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[0].error().message, "Command Meeting_keep not allowed by ACL");
  EXPECT_EQ(answers.got[1].error().message, "Command meeting_stop not found");
  EXPECT_EQ(answers.got[2].error().message, "Command meeting_keep not allowed by ACL");
  EXPECT_EQ(answers.got[3].error().message, "Command meeting_keep not allowed by ACL");
  // No refused call reached the dispatcher.
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(BridgeFixture, a_responder_answers_exactly_once_even_when_dropped) {
  {
    Responder r = answers.responder("code_request");
    // The copy shares one answer with r: the first resolve wins and the later reject is dropped,
    // so this block adds one entry.
    Responder copy = r;
    copy.resolve(1);
    r.reject("late");
  }
  { Responder forgotten = answers.responder("meeting_start"); }
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0].value(), 1);
  EXPECT_EQ(answers.got[1].error().message, "Command meeting_start ended without an answer");
}

TEST_F(BridgeFixture, arguments_are_taken_by_name_and_type) {
  // x holds digits as a string, so it is not read as a number.
  auto c = call("window_buttons", {{"x", "18"}, {"y", 30}, {"extra", true}});
  EXPECT_EQ(arg<double>(c, "y").value(), 30.0);
  EXPECT_EQ(arg<double>(c, "x").error().message,
            "invalid args `x` for command `window_buttons`: expected a number");
  EXPECT_EQ(arg<bool>(c, "covered").error().message,
            "invalid args `covered` for command `window_buttons`: expected a boolean");
  // A missing optional argument is ok with nullopt, but one present with the wrong type is an
  // error.
  EXPECT_EQ(optional_arg<std::string>(c, "body").value(), std::nullopt);
  EXPECT_FALSE(optional_arg<std::string>(c, "y").ok());
  // With args of Json() instead of an object, even a named lookup fails.
  auto no_object = call("meeting_allowed", Json());
  EXPECT_FALSE(arg<std::string>(no_object, "id").ok());
}
