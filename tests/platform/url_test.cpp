/*
 * Tests Url::parse and the percent decoders. A parsed Url keeps its input text with only the
 * surrounding whitespace removed, while scheme, host, port and path are read as browsers read
 * them. That means default ports for http and https, lowercased hosts for those schemes, and the
 * host percent-decoded once. The tests also check host_and_port, origin comparison and the
 * rejection of empty, relative or incomplete text.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Url, parses_its_parts_like_a_browser_and_keeps_the_text_as_given) {
  struct Case {
    const char* in;
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  };
  // Port -1 stands for no port, and for schemes without // the path is what follows the colon; the
  // double-escaped host shows that decoding runs once, leaving %2e literally in the host.
  const Case cases[] = {
      {"https://zarvo.email/signin", "https://zarvo.email/signin", "https", "zarvo.email", 443,
       "/signin"},
      {"HTTPS://Zarvo.Email", "HTTPS://Zarvo.Email", "https", "zarvo.email", 443, "/"},
      {"https://zarvo.email:443/x", "https://zarvo.email:443/x", "https", "zarvo.email", 443, "/x"},
      {"http://localhost:5173/app?x=1#y", "http://localhost:5173/app?x=1#y", "http", "localhost",
       5173, "/app"},
      {"zarvo:snapshot?x=1&y=2", "zarvo:snapshot?x=1&y=2", "zarvo", "", -1, "snapshot"},
      {"zarvo-email://signin/a/b?q#abc", "zarvo-email://signin/a/b?q#abc", "zarvo-email", "signin",
       -1, "/a/b"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "mailto", "", -1,
       "someone@example.com"},
      // Brackets and escapes stay in the text; the host is decoded once, as
      // the web reads it.
      {"http://[::1]:3000/", "http://[::1]:3000/", "http", "::1", 3000, "/"},
      {"https://zarvo%%32%65email/x", "https://zarvo%%32%65email/x", "https", "zarvo%2eemail", 443,
       "/x"},
      {"https://zarvo%2Eemail/x", "https://zarvo%2Eemail/x", "https", "zarvo.email", 443, "/x"},
      // Only the special schemes' hosts are lowered; another's is opaque.
      {"zarvo-email://SIGNIN#x", "zarvo-email://SIGNIN#x", "zarvo-email", "SIGNIN", -1, ""},
      {"HTTP://LOCALHOST:3000/*x#*/route", "HTTP://LOCALHOST:3000/*x#*/route", "http", "localhost",
       3000, "/*x"},
      // Only the spaces around it are dropped, as the web does.
      {" \thttp://localhost/a%20b\n ", "http://localhost/a%20b", "http", "localhost", 80, "/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->text(), c.text) << c.in;
    EXPECT_EQ(u->scheme(), c.scheme) << c.in;
    EXPECT_EQ(u->host(), c.host) << c.in;
    // value_or(-1) matches the cases' -1 for a URL without a port.
    EXPECT_EQ(u->port().value_or(-1), c.port) << c.in;
    EXPECT_EQ(u->path(), c.path) << c.in;
    // Parsing the text again changes nothing.
    auto again = Url::parse(u->text());
    ASSERT_TRUE(again.ok()) << c.in;
    EXPECT_EQ(again->text(), u->text()) << c.in;
    EXPECT_EQ(again->host(), u->host()) << c.in;
    EXPECT_EQ(again->path(), u->path()) << c.in;
  }
}

TEST(Url, writes_host_and_port_as_location_host_does) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:5173/", "localhost:5173"},
      {"https://zarvo.email:443/", "zarvo.email"},
      {"http://[::1]:3000/", "[::1]:3000"},
      {"http://[::1]/", "[::1]"},
  };
  // As with location.host, a default port is left out and an IPv6 host gets its brackets back.
  for (auto [in, out] : cases) EXPECT_EQ(Url::parse(in)->host_and_port(), out) << in;
}

TEST(Url, rejects_what_is_not_an_absolute_url) {
  for (const char* bad : {"", "/signin", "not a url", "https://", "http://[::1"})
    EXPECT_FALSE(Url::parse(bad).ok()) << bad;
}

TEST(Url, compares_origins_by_scheme_host_and_port) {
  auto a = *Url::parse("https://zarvo.email/signin");
  // An explicit :443 equals the https default and matches; a different port, scheme or host each
  // breaks the origin.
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
  // Only % followed by two hex digits is decoded, and a lone, short or non-hex escape stays as
  // written, so %%41 keeps the first % and decodes the rest to A.
  const Case cases[] = {{"a%2Fb", "a/b"}, {"%41%62", "Ab"}, {"100%", "100%"}, {"%4", "%4"},
                        {"%zz", "%zz"},   {"%%41", "%A"},   {"%+5", "%+5"},   {"a+b", "a+b"}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  // form_decode also turns + into a space while %2B stays a literal plus, so 10+%2B+1 becomes 10 +
  // 1.
  EXPECT_EQ(form_decode("10+%2B+1"), "10 + 1");
}
