/*
 * Tests how the session token is picked from a view's cookies and percent-decoded, and checks the
 * shape of the site origin. The first cookie whose name ends in session_token wins, even when its
 * value is empty. Only complete two-hex-digit escapes decode, and ill-formed UTF-8 in the decoded
 * bytes becomes replacement characters.
 */
#include "helper/site.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

using platform::Cookie;

TEST(Session, takes_the_first_cookie_whose_name_ends_in_session_token) {
  struct Case {
    std::vector<Cookie> cookies;
    std::string token;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a_session_token", "x"}, {"b_session_token", "y"}}, "x"},
      {{{"a_session_token", ""}, {"b_session_token", "y"}}, ""},
      {{{"other", "1"}, {"session_token", "z"}}, "z"},
      {{{"Session_Token", "1"}, {"session_token2", "2"}}, ""},
  };
  // Names match by exact, case-sensitive suffix, so neither Session_Token nor session_token2
  // counts.
  for (const auto& c : cases) EXPECT_EQ(helper::session_from(c.cookies), c.token);
}

TEST(Session, percent_decodes_only_complete_escapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%2Fb", "a/b"},   {"%41%62", "Ab"},       {"%e2%82%ac", "\u20ac"}, {"100%", "100%"},
      {"%4", "%4"},       {"%zz", "%zz"},         {"%%41", "%A"},          {"%+5", "%+5"},
      {"a+b", "a+b"},     {"%FF", "\ufffd"},      {"%\u00e91", "%\u00e91"}, {"", ""},
      // One U+FFFD per maximal ill-formed subpart, not one per byte.
      {"%e2%82", "\ufffd"},             {"%F0%9F%98x", "\ufffdx"},
      {"%F0%9F%98%80", "\U0001F600"},     {"%C0%AF", "\ufffd\ufffd"},
      {"%ED%A0%80", "\ufffd\ufffd\ufffd"}, {"%E2%82a%82", "\ufffda\ufffd"},
      {"%F4%90%80%80", "\ufffd\ufffd\ufffd\ufffd"}, {"%e2%82%e2%82%ac", "\ufffd\u20ac"},
  };
  // Decoding is a single pass: in %%41 the first % is kept and %41 decodes, and + stays as it is
  // rather than turning into a space.
  for (const auto& [value, token] : cases) EXPECT_EQ(helper::decode_token(value), token) << value;
  // A decoded NUL stays inside the token, so the expected value is built with an explicit length
  // of 3.
  EXPECT_EQ(helper::decode_token("a%00b"), std::string("a\0b", 3));
}

TEST(Session, reads_the_views_cookies_and_survives_a_failed_lookup) {
  auto shell = platform::fake::make_shell();
  auto view = platform::fake::add_window(shell, "main").view();
  platform::fake::with_view(view, [](auto& v) { v.cookies = {{"zarvo_session_token", "t%2F1"}}; });
  EXPECT_EQ(helper::session(view), "t/1");
  // A failed cookie lookup gives an empty token rather than an error.
  platform::fake::with_view(view, [](auto& v) { v.cookie_lookup_fails = true; });
  EXPECT_EQ(helper::session(view), "");
}

TEST(Site, is_the_https_origin_without_a_slash) {
  auto site = helper::site();
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(site.rfind("https://", 0), 0u);
  EXPECT_NE(site.back(), '/');
}
