/*
 * Builds the command access table from the builtin texts with a fixed service origin and checks it
 * from several sides: which commands the table holds and with which contexts, which pages and
 * window labels each command is admitted from, which pages count as local, and how URL patterns
 * and label globs match. Expectations are derived from which of the four command tables a name
 * belongs to, so the tests follow those tables rather than a copied list.
 */
#include "config/access.h"

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "config/commands.h"

using namespace config;

namespace {

// Only the service origin is overridden, so the pattern texts expected below stay fixed whatever
// origin the builtin texts carry.
BuiltinConfig zarvo_config() {
  BuiltinTexts texts = builtin_texts();
  texts.service_origin = "https://zarvo.email";
  return build_config_from(texts);
}

// Each table is first copied into a vector of string_view so that the four arrays, of differing
// sizes, can share one initializer list; names keep table order.
std::vector<std::string> all_table_commands() {
  std::vector<std::string> names;
  for (auto group : {std::vector<std::string_view>(OWN_COMMANDS.begin(), OWN_COMMANDS.end()),
                     std::vector<std::string_view>(WINDOW_COMMANDS.begin(), WINDOW_COMMANDS.end()),
                     std::vector<std::string_view>(NOTIFIER_COMMANDS.begin(), NOTIFIER_COMMANDS.end()),
                     std::vector<std::string_view>(SERVICE_WINDOW_COMMANDS.begin(),
                                                   SERVICE_WINDOW_COMMANDS.end())})
    for (auto n : group) names.emplace_back(n);
  return names;
}

// Linear search over any range whose elements compare with string_view, such as the command
// arrays.
bool in(std::string_view name, auto const& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Commands of the own and window tables get three entries (local, the service origin, any
// localhost port over http); the others get only the first two.
TEST(CommandAccess, resolved_table_has_33_commands_with_their_contexts_in_order) {
  BuiltinConfig c = zarvo_config();
  const auto& table = c.access.allowed;
  EXPECT_EQ(table.size(), 33u);
  EXPECT_TRUE(c.access.denied.empty());
  for (const auto& name : all_table_commands()) {
    ASSERT_TRUE(table.count(name)) << name;
    const auto& entries = table.at(name);
    bool everywhere = in(name, OWN_COMMANDS) || in(name, WINDOW_COMMANDS);
    ASSERT_EQ(entries.size(), everywhere ? 3u : 2u) << name;
    EXPECT_TRUE(entries[0].context.local);
    EXPECT_EQ(entries[1].context.remote->text, "https://zarvo.email/*");
    if (everywhere) {
      EXPECT_EQ(entries[2].context.remote->text, "http://localhost:*/*");
    }
    for (const auto& e : entries) {
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope);
    }
  }
  EXPECT_EQ(c.access.sets.size(), 17u);
}

// Every command of the table, plus commands no page may call, from the pages
// and windows that matter.
TEST(CommandAccess, admits_each_command_only_from_its_pages_and_window) {
  BuiltinConfig c = zarvo_config();
  auto names = all_table_commands();
  for (auto extra : {std::string(OPENER_OPEN_COMMAND), std::string("dialog_open"),
                     std::string("set_window_title"), std::string("listen"),
                     std::string("Meeting_start"), std::string("update_check")})
    names.push_back(extra);

  // all: the page matches the service origin, so every table command passes; everywhere_only: only
  // the localhost entry matches, so only own and window commands pass; none: nothing passes.
  enum class Expect { all, everywhere_only, none };
  struct Case {
    const char* page;
    const char* window;
    Expect expect;
  };
  const Case cases[] = {
      {"https://zarvo.email/inbox?q=1#m", "main", Expect::all},
      {"https://zarvo.email/", "main", Expect::all},
      {"https://zarvo.email:443/deep/path", "main", Expect::all},
      {"http://localhost:5173/app?x=1#y", "main", Expect::everywhere_only},
      {"http://localhost/", "main", Expect::everywhere_only},
      // A "*" in the page's own path, query or fragment is text like any other.
      {"http://localhost:3000/*x", "main", Expect::everywhere_only},
      {"http://localhost:3000/app#*/route", "main", Expect::everywhere_only},
      {"http://localhost:3000/?*=1", "main", Expect::everywhere_only},
      {"http://localhost:3000/*", "main", Expect::everywhere_only},
      {"http://127.0.0.1:5173/", "main", Expect::none},
      {"https://localhost:5173/", "main", Expect::none},
      {"https://zarvo.email:8443/", "main", Expect::none},
      {"http://zarvo.email/", "main", Expect::none},
      {"https://www.youtube-nocookie.com/embed/abc", "main", Expect::none},
      {"https://zarvo.email.evil.test/", "main", Expect::none},
      {"https://zarvo.email/inbox", "main2", Expect::none},
      {"http://localhost:5173/", "Main", Expect::none},
  };
  for (const auto& tc : cases) {
    auto page = platform::Url::parse(tc.page).value();
    for (const auto& name : names) {
      bool in_table = c.access.allowed.count(name) > 0;
      bool everywhere = in(name, OWN_COMMANDS) || in(name, WINDOW_COMMANDS);
      // The extra names are in no table, so want is false for them on every page; for example
      // "listen" from the service's inbox is refused.
      bool want = in_table && (tc.expect == Expect::all ||
                               (tc.expect == Expect::everywhere_only && everywhere));
      auto got = c.access.admit(name, tc.window, "main", page);
      EXPECT_EQ(got.ok(), want) << name << " from " << tc.page << " in " << tc.window;
      if (!got.ok()) {
        // A refusal carries this one message whichever part of the check failed.
        EXPECT_EQ(got.error().message, "Command " + name + " not allowed by ACL");
      }
    }
  }
}

// An internal-scheme page is local as well; the same host over http is remote and keeps its full
// URL.
TEST(CommandAccess, pages_of_the_service_origin_are_local) {
  BuiltinConfig c = zarvo_config();
  EXPECT_TRUE(c.access.origin_of(*platform::Url::parse("https://zarvo.email/any")).local);
  EXPECT_TRUE(c.access.origin_of(*platform::Url::parse("zarvo-internal://localhost/x")).local);
  auto remote = c.access.origin_of(*platform::Url::parse("http://zarvo.email/any"));
  EXPECT_FALSE(remote.local);
  EXPECT_EQ(remote.url->text(), "http://zarvo.email/any");
}

// A bare "/" path and an absent query and fragment each compile to "*". Rejected: no scheme, an
// empty host, a port that is neither a number nor "*", and user info.
TEST(CommandAccess, url_patterns_fill_in_wildcards_and_reject_broken_texts) {
  auto p = UrlPattern::compile("http://localhost:*/").value();
  EXPECT_EQ(p.pathname, "*");
  EXPECT_EQ(p.search, "*");
  EXPECT_EQ(p.hash, "*");
  for (const char* bad : {"localhost/*", "http:///x", "http://h:port/", "http://u@h/"})
    EXPECT_FALSE(UrlPattern::compile(bad).ok()) << bad;
}

// A pattern must cover the whole label: "*" takes any run, empty included, and "?" takes one
// character. A "*" in the text is an ordinary character, so "*c" matches "*c*c" by letting the
// pattern's "*" take "*c*".
TEST(CommandAccess, glob_matches_whole_labels) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("ma*", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("*a", "main"));
  // A "*" in the text is matched by the pattern's "*" as a wildcard.
  EXPECT_TRUE(glob_match("*", "*x"));
  EXPECT_TRUE(glob_match("/*", "/*x"));
  EXPECT_TRUE(glob_match("a*", "a*b*c"));
  EXPECT_TRUE(glob_match("*c", "*c*c"));
  EXPECT_FALSE(glob_match("*d", "*c"));
}
