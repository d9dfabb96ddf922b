#include "platform/url.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Url, parses_and_normalises_like_a_browser) {
  struct Case {
    const char* in;
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"https://zarvo.email/signin", "https://zarvo.email/signin", "https", "zarvo.email", 443,
       "/signin"},
      {"HTTPS://Zarvo.Email", "https://zarvo.email/", "https", "zarvo.email", 443, "/"},
      {"https://zarvo.email:443/x", "https://zarvo.email/x", "https", "zarvo.email", 443, "/x"},
      {"http://localhost:5173/app?x=1#y", "http://localhost:5173/app?x=1#y", "http", "localhost",
       5173, "/app"},
      {"zarvo:snapshot?x=1&y=2", "zarvo:snapshot?x=1&y=2", "zarvo", "", -1, "snapshot"},
      {"zarvo-email://signin/a/b?q#abc", "zarvo-email://signin/a/b?q#abc", "zarvo-email", "signin",
       -1, "/a/b"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "mailto", "", -1,
       "someone@example.com"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->text(), c.text) << c.in;
    EXPECT_EQ(u->scheme(), c.scheme) << c.in;
    EXPECT_EQ(u->host(), c.host) << c.in;
    EXPECT_EQ(u->port().value_or(-1), c.port) << c.in;
    EXPECT_EQ(u->path(), c.path) << c.in;
  }
}

TEST(Url, rejects_what_is_not_an_absolute_url) {
  for (const char* bad : {"", "/signin", "not a url", "https://", "http://[::1"})
    EXPECT_FALSE(Url::parse(bad).ok()) << bad;
}

TEST(Url, compares_origins_by_scheme_host_and_port) {
  auto a = *Url::parse("https://zarvo.email/signin");
  EXPECT_TRUE(a.same_origin(*Url::parse("https://zarvo.email:443/any/path?q")));
  EXPECT_FALSE(a.same_origin(*Url::parse("https://zarvo.email:8443/")));
  EXPECT_FALSE(a.same_origin(*Url::parse("http://zarvo.email/")));
  EXPECT_FALSE(a.same_origin(*Url::parse("https://other.email/")));
}

TEST(Url, decodes_percent_escapes_only_where_complete) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"a%2Fb", "a/b"}, {"%41%62", "Ab"}, {"100%", "100%"}, {"%4", "%4"},
                        {"%zz", "%zz"},   {"%%41", "%A"},   {"%+5", "%+5"},   {"a+b", "a+b"}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(form_decode("10+%2B+1"), "10 + 1");
}
