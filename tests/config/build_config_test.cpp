/*
 * Checks the configuration built from the builtin texts: identity and package fields, the sign-in
 * front end, the deep-link and updater component settings, strict semantic-version parsing and
 * precedence, rejection of broken builtin texts, and that each listed icon exists under the config
 * folder. Most tests use build_config directly; the broken-text test edits a copy of builtin_texts
 * and passes it to build_config_from.
 */
#include "config/build_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

using namespace config;

// The default icon is 4096 bytes of RGBA, that is 1024 pixels; every fourth byte from index 3 is
// alpha and must be fully opaque.
TEST(BuiltinConfig, carries_the_identity_and_package_information) {
  BuiltinConfig c = build_config();
  EXPECT_EQ(c.product_name, "Zarvo Email");
  EXPECT_EQ(c.version, "0.1.32");
  EXPECT_EQ(c.identifier, "email.zarvo.desktop");
  EXPECT_EQ(c.package.version, (SemVer{0, 1, 32, "", ""}));
  EXPECT_EQ(c.package.version.text(), c.version);
  EXPECT_EQ(c.package.name, "Zarvo Email");
  EXPECT_EQ(c.package.package_name, "zarvo-email");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  EXPECT_EQ(c.icons.size(), 5u);
  EXPECT_EQ(c.icons.front(), "icons/32x32.png");
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  for (size_t i = 3; i < 4096; i += 4) ASSERT_EQ(c.default_window_icon.rgba[i], 0xff);
}

// With the default origin, 19 characters plus "/signin" (7) gives 26.
TEST(BuiltinConfig, front_end_is_the_service_sign_in_page) {
  BuiltinConfig c = build_config();
  EXPECT_EQ(c.front_end.text(), c.service_origin + "/signin");
  if (c.service_origin == "https://zarvo.email") {
    EXPECT_EQ(c.front_end.text().size(), 26u);
  }
  EXPECT_EQ(c.front_end.scheme(), "https");
}

// The updater settings hold exactly two members, one of them a single-entry endpoints list; the
// endpoint must be https and end at the latest.json path.
TEST(BuiltinConfig, component_settings_hold_one_scheme_and_one_endpoint) {
  BuiltinConfig c = build_config();
  EXPECT_EQ(c.components.size(), 2u);
  EXPECT_EQ(c.components["deep-link"],
            (platform::Json{{"desktop", {{"schemes", {"zarvo-email"}}}}}));
  const auto& updater = c.components["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = update_endpoint(c);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json"));
  std::string key = update_pubkey(c);
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(updater.size(), 2u);
}

TEST(BuiltinConfig, semantic_versions_parse_strictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Rejected: a missing patch part, a leading zero in a numeric part or numeric pre-release
  // identifier ("01"), an empty pre-release or build, four parts, an empty identifier ("a..b"),
  // and an underscore. Build metadata may keep leading zeros ("001").
  const Case cases[] = {{"0.1.32", true},      {"1.4.0-beta.1+abc", true}, {"1.2", false},
                        {"01.2.3", false},     {"1.2.3-", false},          {"a.b.c", false},
                        {"1.2.3.4", false},    {"1.2.3-01", false},        {"1.2.3-a..b", false},
                        {"1.2.3-a_b", false},  {"1.2.3+", false},          {"1.2.3+a..b", false},
                        {"1.2.3-0.a-b", true}, {"1.2.3+001.x", true}};
  for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).ok(), c.ok) << c.text;
  EXPECT_LT(SemVer::parse("0.1.32").value(), SemVer::parse("0.1.33").value());
  EXPECT_EQ(SemVer::parse("1.4.0-beta.1+abc")->pre, "beta.1");
}

// The examples of the standard's precedence rules, in ascending order.
TEST(SemVerPrecedence, follows_the_published_examples) {
  // Every pair of a chain is compared, i equal to j included, so each chain must be strictly
  // ascending. Numeric identifiers compare by value (2 before 11), numbers sort before letters (10
  // before a), a pre-release sorts before its release, and the last chain uses numbers wider than
  // 64 bits.
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"0.1.32-rc.1", "0.1.32", "0.1.33-0", "0.1.33"},
      {"1.0.0-beta.2", "1.0.0-beta.10"},
      {"1.0.0-9", "1.0.0-10", "1.0.0-a"},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      for (size_t j = 0; j < chain.size(); ++j) {
        auto a = SemVer::parse(chain[i]).value(), b = SemVer::parse(chain[j]).value();
        EXPECT_EQ(a < b, i < j) << chain[i] << " < " << chain[j];
        EXPECT_EQ(a > b, i > j) << chain[i] << " > " << chain[j];
      }
    }
  }
}

// Ordering ignores build metadata, while == still compares it; so "1.4.0-rc.1+zzz" stays below
// "1.4.0+aaa" because of its pre-release.
TEST(SemVerPrecedence, ignores_build_metadata) {
  auto plain = SemVer::parse("1.4.0").value();
  for (const char* text : {"1.4.0+1", "1.4.0+zzz", "1.4.0+001.sha-5114f85"}) {
    auto built = SemVer::parse(text).value();
    EXPECT_TRUE(std::is_eq(built <=> plain)) << text;
    EXPECT_FALSE(built < plain || plain < built) << text;
    EXPECT_NE(built, plain) << text;  // still a different version text
  }
  EXPECT_LT(SemVer::parse("1.4.0-rc.1+zzz").value(), SemVer::parse("1.4.0+aaa").value());
}

// Texts are reset between the cases so that the second fails on the origin alone.
TEST(BuiltinConfig, a_broken_builtin_text_fails_the_build) {
  BuiltinTexts texts = builtin_texts();
  texts.version = "0.1";
  EXPECT_THROW(build_config_from(texts), BrokenBuiltin);
  texts = builtin_texts();
  texts.service_origin = "not an origin";
  EXPECT_THROW(build_config_from(texts), BrokenBuiltin);
}

// Icon paths are relative to ZARVO_CONFIG_DIR.
TEST(BuiltinConfig, every_listed_icon_file_is_in_the_tree) {
  for (const auto& icon : build_config().icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(ZARVO_CONFIG_DIR) / icon))
        << icon;
}
