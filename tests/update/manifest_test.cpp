/*
 * Checks that parse_manifest, given manifest JSON text and the running version, fails on unusable
 * manifests, returns an empty optional when the offered version is not newer, and returns the
 * update's details when it is. The helpers build the manifest text around one version and a
 * platforms object.
 */
#include <gtest/gtest.h>

#include "platform/update.h"

using namespace platform;

namespace {

// The text is joined with no escaping, so `version` and `platforms` go into the JSON exactly as
// given; `platforms` must already be JSON object text.
std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version +
         R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":)" + platforms + "}";
}
// The one platform entry the passing cases rely on; the case with only another platform's key
// fails, so this key is the one looked up.
const std::string LINUX =
    R"({"linux-x86_64":{"url":"https://x.test/a.tar.gz","signature":"c2ln"}})";

}  // namespace

TEST(Manifest, offers_only_a_newer_version_for_this_platform) {
  auto own = config::SemVer::parse("0.1.32").value();
  struct Case {
    const char* name;
    std::string text;
    // update means ok with a value, none means ok but empty, and fails means an error.
    enum { update, none, fails } expect;
  };
  // Against own 0.1.32: build metadata does not make a version newer, and a pre-release of the
  // same version sorts below it. For the length limit, "1.4.0-" is 6 bytes, so 250 more makes 256,
  // which passes, and 251 makes 257, which fails.
  const Case cases[] = {
      {"a newer version", manifest("1.4.0", LINUX), Case::update},
      {"a newer patch", manifest("0.1.33", LINUX), Case::update},
      {"the same version", manifest("0.1.32", LINUX), Case::none},
      {"the same version with build metadata", manifest("0.1.32+build.7", LINUX), Case::none},
      {"a pre-release of the same version", manifest("0.1.32-rc.1", LINUX), Case::none},
      {"an older version", manifest("0.1.9", LINUX), Case::none},
      {"no entry for this platform",
       manifest("1.4.0", R"({"darwin-x86_64":{"url":"https://x.test/a","signature":"c2ln"}})"),
       Case::fails},
      {"no platforms", R"({"version":"1.4.0"})", Case::fails},
      {"an archive on http",
       manifest("1.4.0", R"({"linux-x86_64":{"url":"http://x.test/a","signature":"c2ln"}})"),
       Case::fails},
      {"no signature", manifest("1.4.0", R"({"linux-x86_64":{"url":"https://x.test/a"}})"),
       Case::fails},
      {"a version that is not semantic", manifest("1.4", LINUX), Case::fails},
      // The version text is shown in alerts and page scripts: 256 bytes at most.
      {"a version of 256 bytes", manifest("1.4.0-" + std::string(250, 'a'), LINUX), Case::update},
      {"a version of 257 bytes", manifest("1.4.0-" + std::string(251, 'a'), LINUX), Case::fails},
      {"a long pre-release", manifest("1.4.0-" + std::string(100000, 'a'), LINUX), Case::fails},
      {"not JSON", "<html>", Case::fails},
      {"a JSON array", "[1]", Case::fails},
  };
  for (const auto& c : cases) {
    auto got = parse_manifest(c.text, own);
    // An ASSERT rather than an EXPECT, because got may be dereferenced only when it is ok.
    ASSERT_EQ(got.ok(), c.expect != Case::fails) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->has_value(), c.expect == Case::update) << c.name;
    }
  }
  // The first value() unwraps the result and the second unwraps the optional.
  auto found = parse_manifest(manifest("1.4.0", LINUX), own).value().value();
  EXPECT_EQ(found.version, "1.4.0");
  EXPECT_EQ(found.url, "https://x.test/a.tar.gz");
  EXPECT_EQ(found.signature, "c2ln");
  EXPECT_EQ(found.notes, "n");
}
