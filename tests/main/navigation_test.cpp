#include "main/navigation.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "helper/site.h"
#include "main/zoom.h"
#include "platform/fake/fake_shell.h"

using namespace platform;
using namespace std::string_literals;

namespace {

// "@" stands for the service origin (the build's, so that the tables hold
// for the twin's loopback origin as well).
std::string with_site(std::string text) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, helper::site());
  return text;
}

Url url(const std::string& text) {
  auto u = Url::parse(with_site(text));
  EXPECT_TRUE(u.ok()) << text;
  return *u;
}

// The site's URL with another scheme or port.
std::string site_host() {
  return Url::parse(helper::site())->host();
}

std::vector<std::string> opened(const ShellHandle& shell) {
  std::vector<std::string> out;
  fake::with_shell(shell, [&](fake::ShellState& s) { out = s.opened; });
  return out;
}

}  // namespace

TEST(Navigation, decides_in_the_order_of_its_rules) {
  struct Case {
    std::string url;
    bool loads;
    bool opened;  // handed to the system's default handler
  };
  const Case cases[] = {
      // The in-page links never load and never leave.
      {"zarvo:snapshot", false, false},
      {"zarvo:snapshot?x=1&y=2&w=30&h=40", false, false},
      {"zarvo:notifications", false, false},
      {"zarvo:check-updates", false, false},
      {"zarvo:notifications?x=1", false, false},  // no form of its own: cancelled
      {"zarvo:restart?now", false, false},
      {"zarvo://restart", false, false},
      // The media players.
      {"https://www.youtube.com/embed/abc?autoplay=1", true, false},
      {"https://youtube.com/embed/abc", true, false},
      {"https://www.youtube.com/watch?v=abc", false, true},
      {"https://www.youtube.com/", false, true},
      {"https://youtube-nocookie.com/anything", true, false},
      {"https://www.youtube-nocookie.com/embed/abc", true, false},
      {"https://open.spotify.com/embed/track/1", true, false},
      {"https://open.spotify.com/track/1", false, true},
      {"https://embed.music.apple.com/us/album/1", true, false},
      {"https://music.apple.com/us/album/1", false, true},
      {"https://evil.youtube.com/embed/abc", false, true},
      // The service's host, whatever the scheme and port.
      {"@/signin", true, false},
      {"@/app?x=1#y", true, false},
      {"http://" + site_host() + "/", true, false},
      {"https://" + site_host() + ":8443/", true, false},
      {"wss://" + site_host() + "/socket", true, false},
      // Page-internal schemes.
      {"about:blank", true, false},
      {"data:text/html,hi", true, false},
      {"blob:@/7d2c1d2e-0000-4000-8000-000000000000", true, false},
      {"blob:https://other.example/7d2c1d2e-0000-4000-8000-000000000000", false, false},
      {"blob:null/7d2c1d2e-0000-4000-8000-000000000000", false, false},
      // The rest: to the system's handler when it takes the scheme.
      {"https://example.org/page", false, true},
      {"http://example.org/", false, true},
      {"mailto:someone@example.org", false, true},
      {"tel:+4912345", false, true},
      {"x-apple.systempreferences:com.apple.preference.security", false, true},
      {"file:///etc/passwd", false, false},
      {"ftp://example.org/", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    auto shell = fake::make_shell();
    fake::add_window(shell, "main");
    Url u = url(c.url);
    EXPECT_EQ(app::handle_navigation(shell, u), c.loads) << c.url;
    auto got = opened(shell);
    EXPECT_EQ(got, c.opened ? std::vector<std::string>{u.text()} : std::vector<std::string>{})
        << c.url;
  }
}

TEST(Navigation, restart_link_restarts_and_only_its_exact_form) {
  auto shell = fake::make_shell();
  fake::add_window(shell, "main");
  EXPECT_THROW(app::handle_navigation(shell, url("zarvo:restart")), fake::Restarted);
  EXPECT_FALSE(app::handle_navigation(shell, url("zarvo:restart?x")));
  int restarts = 0;
  fake::with_shell(shell, [&](fake::ShellState& s) { restarts = s.restarts; });
  EXPECT_EQ(restarts, 1);
}

TEST(Navigation, in_page_links_without_a_main_window_are_still_cancelled) {
  auto shell = fake::make_shell();
  for (auto text : {"zarvo:snapshot?x=1", "zarvo:notifications", "zarvo:check-updates"})
    EXPECT_FALSE(app::handle_navigation(shell, url(text))) << text;
  EXPECT_TRUE(opened(shell).empty());
}

TEST(Navigation, a_frame_loads_only_what_loads_inside_and_never_acts) {
  struct Case {
    std::string url;
    bool loads;
  };
  const Case cases[] = {
      {"https://www.youtube.com/embed/abc", true},
      {"https://www.youtube.com/watch?v=abc", false},
      {"https://www.youtube-nocookie.com/x", true},
      {"@/frame", true},
      {"http://" + site_host() + ":9000/", true},
      {"about:blank", true},
      {"data:text/html,x", true},
      // A frame's own blob may be of any origin: it stays in its box.
      {"blob:https://other.example/7d2c1d2e-0000-4000-8000-000000000000", true},
      {"https://example.org/", false},
      {"mailto:a@example.org", false},
      {"zarvo:restart", false},
      {"zarvo:notifications", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::handle_frame_navigation(url(c.url)), c.loads) << c.url;
}

TEST(Navigation, whatever_a_frame_loads_loads_at_the_top_without_acting) {
  // The shell asks the frame rule before it knows which frame navigates; what
  // it lets through is decided at the top by handle_navigation, which must
  // then act on nothing.
  for (auto text : {"https://www.youtube.com/embed/abc", "@/x", "about:blank", "data:,x",
                    "blob:https://other.example/7d2c1d2e-0000-4000-8000-000000000000"}) {
    auto shell = fake::make_shell();
    fake::add_window(shell, "main");
    ASSERT_TRUE(app::handle_frame_navigation(url(text))) << text;
    (void)app::handle_navigation(shell, url(text));
    EXPECT_TRUE(opened(shell).empty()) << text;
  }
}

TEST(NewWindow, only_the_music_authorization_popup_gets_a_window) {
  struct Case {
    std::string url;
    NewWindow expected;
    bool opened;
  };
  const Case cases[] = {
      {"https://authorize.music.apple.com/woa?x=1", NewWindow::allow, false},
      {"http://authorize.music.apple.com/woa", NewWindow::deny, true},
      {"https://music.apple.com/", NewWindow::deny, true},
      {"https://example.org/", NewWindow::deny, true},
      {"@/app", NewWindow::deny, true},
      {"mailto:a@example.org", NewWindow::deny, true},
      {"tel:+49", NewWindow::deny, true},
      {"about:blank", NewWindow::deny, false},
      {"blob:@/7d2c1d2e-0000-4000-8000-000000000000", NewWindow::deny, false},
      {"file:///x", NewWindow::deny, false},
      {"zarvo:restart", NewWindow::deny, false},
  };
  for (const auto& c : cases) {
    auto shell = fake::make_shell();
    Url u = url(c.url);
    EXPECT_EQ(app::handle_new_window(shell, u), c.expected) << c.url;
    EXPECT_EQ(opened(shell),
              c.opened ? std::vector<std::string>{u.text()} : std::vector<std::string>{})
        << c.url;
  }
}

TEST(MayOpen, takes_web_mail_telephone_and_settings_links_only) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a.example/", true},
      {"https://a.example/", true},
      {"mailto:x@a.example", true},
      {"tel:+1", true},
      {"x-apple.systempreferences:x", true},
      {"file:///x", false},
      {"ftp://a.example/", false},
      {"zarvo:restart", false},
      {"data:,x", false},
      {"blob:https://a.example/1", false},
      {"about:blank", false},
      {"javascript:1", false},
      {"x-apple.systempreferencesx:y", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(app::may_open(*Url::parse(text)), expected) << text;
}

TEST(BlobOrigin, matches_scheme_host_and_port_of_the_maker) {
  auto site = *Url::parse("https://zarvo.email");
  const std::pair<std::string, bool> cases[] = {
      {"blob:https://zarvo.email/1c2d", true},
      {"blob:https://zarvo.email:443/1c2d", true},
      {"blob:https://zarvo.email:444/1c2d", false},
      {"blob:http://zarvo.email/1c2d", false},
      {"blob:https://evil.example/1c2d", false},
      {"blob:https://zarvo.email.evil.example/1c2d", false},
      {"blob:null/1c2d", false},
      {"https://zarvo.email/1c2d", false},
      // The inner URL as the page wrote it: the web reads no "zarvo.email"
      // in either (another host; a host that is no host at all).
      {"blob:https:/x/..//zarvo.email/1c2d", false},
      {"blob:https://zarvo%%32%65email/1c2d", false},
      // In a special scheme a backslash is a slash, and the host ends at it.
      // GLib's reading of the first, user "evil.com\" at "zarvo.email", is
      // not the web's.
      {"blob:https://evil.com\\@zarvo.email/1c2d", false},
      {"blob:https://evil.com\\.zarvo.email/1c2d", false},
      {"blob:https:\\\\evil.com\\@zarvo.email/1c2d", false},
      {"blob:https://zarvo.email\\@evil.com/1c2d", true},
      {"blob:https:\\\\zarvo.email\\1c2d", true},
      // Tabs and newlines are dropped before the URL is read.
      {"blob:https://evil.com\t\\@zarvo.email/1c2d", false},
      {"blob:https://zarvo.em\tail/1c2d", true},
      {"blob:ht\ntps://zarvo.email\r/1c2d", true},
      {"blob:https://evil.exa\nmple/@zarvo.email/1c2d", false},
      // Leading and trailing controls and spaces are dropped from the whole
      // URL only. In the blob's path a control is escaped ("%01https:..."),
      // which is then no URL at all; a space stays, and the reading of the
      // path as a URL of its own drops it.
      {"blob:\x01https://zarvo.email/1c2d", false},
      {"blob:\x1fhttps://zarvo.email/1c2d", false},
      {"blob:"s + '\0' + "https://zarvo.email/1c2d", false},
      {"blob:\x7fhttps://zarvo.email/1c2d", false},
      {"blob:\x01 https://zarvo.email/1c2d", false},
      {"blob:https://zarvo.email\x01/1c2d", false},
      {"blob: https://zarvo.email/1c2d", true},
      {"blob:\thttps://zarvo.email/1c2d", true},
      {"\x01"s + "blob:https://zarvo.email/1c2d\x01", true},
      {" blob:https://zarvo.email/1c2d ", true},
      {"blob:https://zarvo.email/1c2d?\x01#\x01", true},
  };
  for (auto [text, expected] : cases) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(app::blob_of_origin(*u, site), expected) << text;
  }
}

TEST(BlobOrigin, the_service_origin_does_not_come_out_of_a_rewritten_blob) {
  // The same on the build's own service origin, through the top rule.
  auto site = *Url::parse(helper::site());
  // The host's first letter escaped twice: "l" is "%6c", and that "%%36%63".
  auto twice = [](char c) {
    char once[3];
    std::snprintf(once, sizeof once, "%02x", static_cast<unsigned char>(c));
    char out[8];
    std::snprintf(out, sizeof out, "%%%%%02x%%%02x", static_cast<unsigned char>(once[0]),
                  static_cast<unsigned char>(once[1]));
    return std::string(out);
  };
  const std::string host = site.host_and_port();
  const std::pair<std::string, bool> cases[] = {
      {"blob:" + site.scheme() + "://" + host + "/1c2d", true},
      {"blob:" + site.scheme() + ":/x/..//" + host + "/1c2d", false},
      {"blob:" + site.scheme() + "://" + twice(host[0]) + host.substr(1) + "/1c2d", false},
      {"blob:" + site.scheme() + "://evil.example\\@" + host + "/1c2d", false},
  };
  for (const auto& [text, loads] : cases) {
    auto shell = fake::make_shell();
    fake::add_window(shell, "main");
    auto u = Url::parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(app::blob_of_origin(*u, site), loads) << text;
    EXPECT_EQ(app::handle_navigation(shell, *u), loads) << text;
    EXPECT_TRUE(opened(shell).empty()) << text;
  }
}

TEST(Embeds, only_paths_under_embed_slash_load_inside) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com/embed/x", true},
      {"https://www.youtube.com/embedded/x", false},
      {"https://www.youtube.com/embedx", false},
      {"https://www.youtube.com/embed", false},
      {"https://open.spotify.com/embed/track/1", true},
      {"https://open.spotify.com/embedded/track/1", false},
  };
  for (auto [text, loads] : cases) {
    EXPECT_EQ(app::embed_allowed(*Url::parse(text)), loads) << text;
    EXPECT_EQ(app::handle_frame_navigation(*Url::parse(text)), loads) << text;
  }
}

TEST(Navigation, the_system_handler_gets_the_url_as_the_page_wrote_it) {
  for (const char* text : {"http://[::1]:3000/", "https://example.org/a%%32%65b?q=%%32%65#%41",
                           "HTTPS://Example.org/Path"}) {
    auto shell = fake::make_shell();
    fake::add_window(shell, "main");
    EXPECT_FALSE(app::handle_navigation(shell, url(text))) << text;
    EXPECT_EQ(app::handle_new_window(shell, url(text)), NewWindow::deny) << text;
    EXPECT_EQ(opened(shell), (std::vector<std::string>{text, text})) << text;
  }
}
