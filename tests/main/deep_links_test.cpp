#include "main/deep_links.h"

#include <gtest/gtest.h>

#include "helper/site.h"
#include "platform/fake/fake_shell.h"

using namespace platform;
using namespace std::string_literals;

namespace {

struct Seen {
  std::vector<std::string> navigations, calls;
};

Seen after_links(const std::function<void(const ShellHandle&)>& act, bool with_window = true) {
  auto shell = fake::make_shell();
  std::optional<PageWindow> main;
  if (with_window) main = fake::add_window(shell, "main");
  act(shell);
  Seen seen;
  if (main) {
    fake::with_view(main->view(), [&](fake::ViewState& v) { seen.navigations = v.navigations; });
    fake::with_window(*main, [&](fake::WindowState& w) { seen.calls = w.calls; });
  }
  return seen;
}

}  // namespace

TEST(DeepLinks, open_link_sends_the_main_view_to_the_sign_in_page_with_the_fragment) {
  const std::string signin = helper::site() + "/signin?app#";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"zarvo-email://signin#abc", signin + "abc"},
      {"zarvo-email://signin", signin},
      {"zarvo-email://signin/some/path?x=1#abc", signin + "abc"},
      {"zarvo-email://signin#a%20b", signin + "a%20b"},
      {"zarvo-email://signout#abc", std::nullopt},
      // The host is compared exactly.
      {"zarvo-email://SIGNIN#x", std::nullopt},
      {"zarvo-email://Signin#x", std::nullopt},
      {"zarvo-email://signin.#x", std::nullopt},
      // ... as written: an escape in it is no "signin".
      {"zarvo-email://sign%69n#abc", std::nullopt},
      {"zarvo-email://%73ignin#abc", std::nullopt},
      {"zarvo-email://user@signin:8080/p#abc", signin + "abc"},
      {"https://signin#abc", std::nullopt},
      {"other://signin#abc", std::nullopt},
      // A NUL byte ends the text for a C reader, and the link would be read
      // as two different ones: a link holding one is refused.
      {"zarvo-email://signin:"s + '\0' + "#tok", std::nullopt},
      {"zarvo-email://signin"s + '\0' + "#tok", std::nullopt},
      {"zarvo-email://signin#to"s + '\0' + "k", std::nullopt},
      {"zarvo-email://signin/"s + '\0' + "/p#tok", std::nullopt},
      {"zarvo-email://sign"s + '\0' + "in#tok", std::nullopt},
      {"zarvo-email://signin?"s + '\0' + "#tok", std::nullopt},
  };
  for (const auto& [link, target] : cases) {
    auto url = Url::parse(link);
    ASSERT_TRUE(url.ok()) << link;
    auto seen = after_links([&](const ShellHandle& s) { app::open_link(s, *url); });
    if (target) {
      EXPECT_EQ(seen.navigations, std::vector<std::string>{*target}) << link;
      EXPECT_EQ(seen.calls, (std::vector<std::string>{"unminimize", "focus"})) << link;
    } else {
      EXPECT_TRUE(seen.navigations.empty()) << link;
      EXPECT_TRUE(seen.calls.empty()) << link;
    }
  }
}

// The fragment as the web reads the link: the link's own escapes as they
// are, and what the URL standard's fragment percent-encode set covers
// (controls, space, '"', '<', '>', '`', anything beyond ASCII) escaped.
// Tabs and newlines are no part of a URL.
TEST(DeepLinks, the_fragment_goes_on_as_written_with_what_a_url_cannot_hold_escaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"%23%20%25", "%23%20%25"},
      {"%7e%2f%41", "%7e%2f%41"},
      {"a b\"c<d>e`f", "a%20b%22c%3Cd%3Ee%60f"},
      {"a\x01-\x1f\x7f", "a%01-%1F%7F"},
      {"caf\xc3\xa9\xe2\x82\xac", "caf%C3%A9%E2%82%AC"},
      {"a\tb\nc\rd", "abcd"},
      {"a#b%zz%{}|^[]\\'~", "a#b%zz%{}|^[]\\'~"},
  };
  const std::string signin = helper::site() + "/signin?app#";
  for (const auto& [written, sent] : cases) {
    auto link = Url::parse("zarvo-email://signin#" + written);
    ASSERT_TRUE(link.ok()) << written;
    EXPECT_EQ(app::deep_link_target(*link), signin + sent) << written;
    auto seen = after_links([&](const ShellHandle& s) { app::open_link(s, *link); });
    EXPECT_EQ(seen.navigations, std::vector<std::string>{signin + sent}) << written;
  }
}

TEST(DeepLinks, open_link_without_a_main_window_does_nothing) {
  auto shell = fake::make_shell();
  app::open_link(shell, *Url::parse("zarvo-email://signin#abc"));
  EXPECT_FALSE(shell.window("main"));
}

TEST(DeepLinks, open_links_handles_an_array_in_order_and_drops_a_bad_payload_whole) {
  const std::string signin = helper::site() + "/signin?app#";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(["zarvo-email://signin#1","zarvo-email://signin#2"])", {signin + "1", signin + "2"}},
      {R"(["zarvo-email://signin#1","not a url"])", {}},
      {R"(["zarvo-email://signin#1",3])", {}},
      // A NUL byte anywhere in a link, even where the URL parser would drop
      // it, makes the payload a bad one.
      {R"(["zarvo-email://signin#1","zarvo-email://signin:\u0000#tok"])", {}},
      {R"(["zarvo-email://signin#tok\u0000"])", {}},
      {R"(["\u0000zarvo-email://signin#tok"])", {}},
      {R"({"url":"zarvo-email://signin#1"})", {}},
      {R"(["zarvo-email://signin#1")", {}},
      {R"([])", {}},
  };
  for (const auto& [payload, navigations] : cases) {
    auto seen = after_links([&](const ShellHandle& s) { app::open_links(s, payload); });
    EXPECT_EQ(seen.navigations, navigations) << payload;
  }
}
