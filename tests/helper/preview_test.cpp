/*
 * Tests the preview view against a fake shell. preview_show refuses any address that is not plain
 * http on this computer; otherwise it makes a view named "preview" in the main window at the
 * zoom-scaled rectangle. On later calls it navigates only when the origin changes, then moves,
 * sizes, and shows or hides the view by the covered flag. The fixture hands a Zoom to the shell
 * before each test, so preview_show can read its factor. preview_hide closes the view and
 * preview_reload runs a script in it, and both succeed when there is no preview.
 */
#include "helper/preview.h"

#include <gtest/gtest.h>

#include "main/zoom.h"
#include "platform/fake/fake_shell.h"

using namespace platform;
using helper::NOT_LOCAL_MESSAGE;

namespace {

// Members are built in declaration order, so the shell exists before the main window is added to
// it; the zoom is managed only in the constructor body.
struct Preview : ::testing::Test {
  ShellHandle shell = fake::make_shell();
  std::shared_ptr<app::Zoom> zoom = std::make_shared<app::Zoom>();
  PageWindow main = fake::add_window(shell, "main");

  Preview() { shell.manage(zoom); }

  // The default rectangle {10, 20, 300, 200} is given in page units and passed to preview_show
  // field by field; the zoom factor scales it.
  Status show(const std::string& url, Rect r = {10, 20, 300, 200}, bool covered = false) {
    return helper::preview_show(shell, url, r.x, r.y, r.width, r.height, covered);
  }
  // Copies the view's state out under with_view, so checks read a snapshot; with no preview view
  // the EXPECT fails and a default state comes back, so later checks fail instead of crashing.
  fake::ViewState preview() {
    auto v = shell.view("preview");
    EXPECT_TRUE(v);
    fake::ViewState state;
    if (v) fake::with_view(*v, [&](fake::ViewState& s) { state = s; });
    return state;
  }
  // Dereferences the view lookup without a check, so it is only called after a show has made the
  // preview.
  void set_preview(const std::function<void(fake::ViewState&)>& step) {
    fake::with_view(*shell.view("preview"), step);
  }
};

}  // namespace

TEST_F(Preview, admits_http_on_this_computer_only) {
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:3000/", true},
      {"http://127.0.0.1:8080/app?x=1", true},
      {"http://LOCALHOST:5173/a/b", true},
      {"http://localhost/", true},
      {"http://user:pw@localhost:3000/", true},
      {"https://localhost:3000/", false},
      {"https://127.0.0.1/", false},
      {"http://[::1]:3000/", false},
      {"http://0.0.0.0:3000/", false},
      {"http://example.com/", false},
      {"http://localhost.example.com/", false},
      {"ws://localhost:3000/", false},
      {"file:///etc/passwd", false},
      // The web view and GLib read these differently: refused.
      {"http://localhost\\@evil.com/", false},
      {"http://evil.com\\@localhost/", false},
      {"http://evil.com\\@127.0.0.1:3000/", false},
      {"http://%6cocalhost:3000/", true},  // both decode the host
      {"http://127.1:3000/", false},
      {"http://2130706433/", false},
      {"http://127.0.0.1./", false},
      {"http:/\\localhost:3000/", false},
      {" http://localhost:3000/", true},  // both strip the space
  };
  // Only text the parser accepts must fail with NOT_LOCAL_MESSAGE; for text it rejects the error
  // is the parser's own, as the no-url test checks.
  for (const auto& c : cases) {
    auto got = helper::preview_url(c.url);
    EXPECT_EQ(got.ok(), c.admitted) << c.url;
    if (!got.ok() && Url::parse(c.url).ok()) {
      EXPECT_EQ(got.error().message, NOT_LOCAL_MESSAGE) << c.url;
    }
  }
}

TEST_F(Preview, the_web_reading_of_an_address_follows_the_url_standard) {
  using O = helper::WebOrigin;
  struct Case {
    const char* url;
    std::optional<O> origin;
  };
  // Expected readings: scheme and host lowercased, backslashes read as slashes, tabs and leading
  // spaces dropped, and user info removed. A port equal to http's default, 80, is given as
  // nullopt. An out-of-range or non-digit port, an empty host, a scheme other than http, or text
  // with no "//" after a scheme gives no origin.
  const Case cases[] = {
      {"http://localhost\\@evil.com/", O{"http", "localhost", std::nullopt}},
      {"http://evil.com\\@localhost/", O{"http", "evil.com", std::nullopt}},
      {"HTTP://a:b@LocalHost:80/x", O{"http", "localhost", std::nullopt}},
      {"http://localhost:3000?q", O{"http", "localhost", 3000}},
      {"  http:\\\\local\thost:3000#f", O{"http", "localhost", 3000}},
      {"http://%6cocalhost/", O{"http", "localhost", std::nullopt}},
      {"http://[::1]:8080/", O{"http", "[::1]", 8080}},
      {"http://localhost:99999/", std::nullopt},
      {"http://localhost:3x/", std::nullopt},
      {"http:///", std::nullopt},
      {"mailto:a@localhost", std::nullopt},
      {"localhost:3000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::web_origin(c.url), c.origin) << c.url;
}

TEST_F(Preview, a_text_that_is_no_url_gets_the_parsers_text) {
  // The text fails to parse, so preview_show stops before any view exists.
  auto got = show("not a url");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, Url::parse("not a url").error().message);
  // A refused address leaves the shell without a preview view.
  EXPECT_FALSE(shell.view("preview"));
}

TEST_F(Preview, is_created_visible_at_the_zoom_scaled_rectangle) {
  // The factor is 1.5, so {10, 20, 300, 200} is expected to become {15, 30, 450, 300}: each field
  // is multiplied by it.
  zoom->factor.with([](double& f) { f = 1.5; });
  // "covered" is not consulted when the preview is made.
  ASSERT_TRUE(show("http://localhost:3000/", {10, 20, 300, 200}, true).ok());
  auto p = preview();
  EXPECT_EQ(p.window_label, "main");
  EXPECT_EQ(p.rect, (Rect{15, 30, 450, 300}));
  EXPECT_TRUE(p.visible);
  // A new view loads the URL once as its first navigation.
  EXPECT_EQ(p.navigations, std::vector<std::string>{"http://localhost:3000/"});
}

TEST_F(Preview, navigates_only_to_another_origin) {
  struct Case {
    const char* current;  // nullptr: the view reports no URL
    const char* next;
    bool navigates;
  };
  // The same origin means the same scheme, host and effective port. "localhost/" and
  // "localhost:80" match, while a changed port or host does not. A view that reports no URL is
  // navigated.
  const Case cases[] = {
      {"http://localhost:3000/", "http://localhost:3000/other?x=1", false},
      {"http://localhost/", "http://localhost:80/again", false},
      {"http://localhost:3000/", "http://localhost:3001/", true},
      {"http://localhost:3000/", "http://127.0.0.1:3000/", true},
      {nullptr, "http://localhost:3000/", true},
  };
  for (const auto& c : cases) {
    (void)helper::preview_hide(shell);
    ASSERT_TRUE(show("http://localhost:3000/").ok());
    // Sets the URL the view reports and clears what it has recorded, so only the second show's
    // requests are compared.
    set_preview([&](fake::ViewState& s) {
      s.url = c.current ? std::optional<Url>(*Url::parse(c.current)) : std::nullopt;
      s.navigations.clear();
      s.requests.clear();
    });
    ASSERT_TRUE(show(c.next, {1, 2, 3, 4}).ok()) << c.next;
    auto p = preview();
    // Requests come in a fixed order: navigate first when the origin differs, then position, size
    // and show.
    auto expected = c.navigates ? std::vector<std::string>{"navigate", "position", "size", "show"}
                                : std::vector<std::string>{"position", "size", "show"};
    EXPECT_EQ(p.requests, expected) << c.next;
    EXPECT_EQ(p.rect, (Rect{1, 2, 3, 4})) << c.next;
  }
}

TEST_F(Preview, covered_hides_after_moving_and_uncovered_shows_again) {
  // A factor of 2 doubles {5, 5, 50, 50} to the {10, 10, 100, 100} checked below.
  zoom->factor.with([](double& f) { f = 2.0; });
  ASSERT_TRUE(show("http://localhost:3000/").ok());
  ASSERT_TRUE(show("http://localhost:3000/", {5, 5, 50, 50}, true).ok());
  auto p = preview();
  EXPECT_FALSE(p.visible);
  EXPECT_EQ(p.rect, (Rect{10, 10, 100, 100}));
  // A covered show still moves and sizes the view, then hides it instead of showing it.
  EXPECT_EQ(p.requests, (std::vector<std::string>{"position", "size", "hide"}));
  ASSERT_TRUE(show("http://localhost:3000/", {5, 5, 50, 50}, false).ok());
  EXPECT_TRUE(preview().visible);
}

TEST_F(Preview, the_first_failing_step_ends_the_command) {
  struct Case {
    const char* failing;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"navigate", {"navigate"}},
      {"position", {"navigate", "position"}},
      {"size", {"navigate", "position", "size"}},
      {"show", {"navigate", "position", "size", "show"}},
  };
  // Each case makes one step fail on a second show to another origin. The recorded requests stop
  // at the failing step and include it. The error text is the step's name followed by " failed".
  for (const auto& c : cases) {
    (void)helper::preview_hide(shell);
    ASSERT_TRUE(show("http://localhost:3000/").ok());
    set_preview([&](fake::ViewState& s) {
      s.requests.clear();
      s.failing = {c.failing};
    });
    auto got = show("http://localhost:4000/");
    ASSERT_FALSE(got.ok()) << c.failing;
    EXPECT_EQ(got.error().message, std::string(c.failing) + " failed");
    // Nothing is rolled back: the preview stays.
    EXPECT_EQ(preview().requests, c.requests) << c.failing;
  }
}

TEST_F(Preview, creation_needs_the_main_window_and_reports_the_shells_failure) {
  // The fake's failure to add a child view surfaces as the command's error.
  fake::with_shell(shell, [](fake::ShellState& s) { s.add_child_view_fails = true; });
  auto got = show("http://localhost:3000/");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "the view could not be added");

  // This shell has a Zoom but no window named "main", so creation fails with "no window".
  auto lonely = fake::make_shell();
  lonely.manage(std::make_shared<app::Zoom>());
  got = helper::preview_show(lonely, "http://localhost:3000/", 0, 0, 1, 1, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "no window");
}

TEST_F(Preview, hide_closes_reload_reloads_and_both_are_quiet_without_one) {
  // Without a preview, both calls succeed and do nothing.
  EXPECT_TRUE(helper::preview_hide(shell).ok());
  EXPECT_TRUE(helper::preview_reload(shell).ok());
  ASSERT_TRUE(show("http://localhost:3000/").ok());
  ASSERT_TRUE(helper::preview_reload(shell).ok());
  EXPECT_EQ(preview().scripts, std::vector<std::string>{"location.reload()"});
  // A failed close is ignored.
  set_preview([](fake::ViewState& s) { s.failing = {"close"}; });
  EXPECT_TRUE(helper::preview_hide(shell).ok());
  set_preview([](fake::ViewState& s) { s.failing.clear(); });
  // With failing cleared, the close goes through and the view is gone from the shell.
  ASSERT_TRUE(helper::preview_hide(shell).ok());
  EXPECT_FALSE(shell.view("preview"));
  // The next show makes a new view that loads the URL afresh.
  ASSERT_TRUE(show("http://localhost:3000/").ok());
  EXPECT_EQ(preview().navigations, std::vector<std::string>{"http://localhost:3000/"});
  // The new view has run no scripts: the earlier reload went with the old view.
  EXPECT_TRUE(preview().scripts.empty());
}
