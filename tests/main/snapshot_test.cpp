/*
 * Tests the handling of zarvo:snapshot links. app::snapshot_rect turns a link's query into a
 * rectangle or refuses it. app::snapshot scales an accepted rectangle by the zoom, asks the view
 * for a picture, and hands the picture to the page's zarvoSnap as a JPEG data URL. A refused
 * rectangle or a failed picture leaves the page untouched.
 */
#include "main/snapshot.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_shell.h"

using namespace platform;

TEST(Snapshot, the_query_gives_a_rectangle_only_when_all_four_values_are_good) {
  // Each link is paired with the rectangle it should give, or nullopt for a refusal. A repeated
  // key takes its last value, percent-encoded names are decoded ("%78" counts as x), unknown keys
  // are ignored, and an empty, spaced or "+"-suffixed value is refused.
  const std::pair<const char*, std::optional<Rect>> cases[] = {
      {"zarvo:snapshot?x=0&y=0&w=8&h=8", Rect{0, 0, 8, 8}},
      {"zarvo:snapshot?x=0&y=0&w=7.5&h=8", std::nullopt},
      {"zarvo:snapshot?x=0&y=0&w=8&h=7.9", std::nullopt},
      {"zarvo:snapshot?x=-1&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=-0&y=0&w=8&h=8", Rect{0, 0, 8, 8}},
      {"zarvo:snapshot?x=inf&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=0&y=NaN&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=0&y=0&w=8", std::nullopt},
      {"zarvo:snapshot?x=1&y=0&w=8&h=8&x=5", Rect{5, 0, 8, 8}},
      {"zarvo:snapshot?x=1e1&y=0&w=8&h=8", Rect{10, 0, 8, 8}},
      {"zarvo:snapshot?x=10%20&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=10+&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=0&y=0&w=8&h=8&other=1", Rect{0, 0, 8, 8}},
      {"zarvo:snapshot?%78=3&y=0&w=8&h=8", Rect{3, 0, 8, 8}},
      {"zarvo:snapshot", std::nullopt},
      // The decimal grammar: one sign at most, no "nan(...)" and no hex.
      {"zarvo:snapshot?x=%2B5&y=0&w=8&h=8", Rect{5, 0, 8, 8}},
      {"zarvo:snapshot?x=%2B-0&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=--0&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=nan(1)&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=0x10&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=.5&y=2.&w=8&h=8", Rect{0.5, 2, 8, 8}},
      // Beyond a double's range: infinity (refused) or zero (taken).
      {"zarvo:snapshot?x=1e400&y=0&w=8&h=8", std::nullopt},
      {"zarvo:snapshot?x=1e-400&y=0&w=8&h=8", Rect{0, 0, 8, 8}},
      {"zarvo:snapshot?x=0&y=0&w=8e-400&h=8", std::nullopt},
      // Finite, however large: the view crops to what it shows.
      {"zarvo:snapshot?x=1e300&y=0&w=1e308&h=8", Rect{1e300, 0, 1e308, 8}},
  };
  for (const auto& [link, rect] : cases) {
    // Every link in the table must parse, since the result is dereferenced without a check.
    auto got = app::snapshot_rect(*Url::parse(link));
    // Presence is compared first, and the values only when both sides hold one, so a wrong refusal
    // reports once.
    EXPECT_EQ(got.has_value(), rect.has_value()) << link;
    if (got && rect) {
      EXPECT_EQ(*got, *rect) << link;
    }
  }
}

TEST(Snapshot, the_rectangle_is_scaled_by_the_zoom_and_the_picture_goes_to_zarvoSnap) {
  auto shell = fake::make_shell();
  auto window = fake::add_window(shell, "main");
  // With zoom 1.5 the query's 10, 20, 100, 50 become 15, 30, 150, 75 in the fake's recorded
  // request.
  app::snapshot(window, *Url::parse("zarvo:snapshot?x=10&y=20&w=100&h=50"), 1.5);
  fake::with_view(window.view(), [](fake::ViewState& v) {
    ASSERT_EQ(v.snapshots.size(), 1u);
    EXPECT_EQ(v.snapshots[0].first, (Rect{15, 30, 150, 75}));
    EXPECT_EQ(v.snapshots[0].second, 64.0);
  });
  auto scripts = fake::scripts(window.view());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "window.zarvoSnap&&zarvoSnap('data:image/jpeg;base64,/9ggZmFrZSBqcGVnIP/Z')");
}

TEST(Snapshot, a_refused_rectangle_or_a_failed_picture_answers_nothing) {
  auto shell = fake::make_shell();
  auto window = fake::add_window(shell, "main");
  // A width of 7 is refused, so no picture is requested.
  app::snapshot(window, *Url::parse("zarvo:snapshot?x=0&y=0&w=7&h=8"), 1.0);
  fake::with_view(window.view(), [](fake::ViewState& v) {
    EXPECT_TRUE(v.snapshots.empty());
    // Clearing the fake's JPEG makes the next picture fail.
    v.snapshot_jpeg.reset();
  });
  app::snapshot(window, *Url::parse("zarvo:snapshot?x=0&y=0&w=8&h=8"), 1.0);
  // Neither the refusal nor the failed picture posted a script.
  EXPECT_TRUE(fake::scripts(window.view()).empty());
}
