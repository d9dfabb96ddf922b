#pragma once
// The command-access table: which page may call which command.
//
// Two parts, built once at start-up and never changed:
// - the permission sets: what permissions exist and which commands each one
//   allows or denies (data; only what is granted has any effect);
// - the resolved table: every admitted command with the contexts (window
//   pattern, local page or URL pattern) in which it is admitted. Only the
//   resolved table decides.
//
// Lookups take no lock: the table is immutable after build_config returns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace config {

// A glob over a whole label: "*" matches any run of characters, "?" one.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern in the web's URL Pattern syntax, as far as this program
// uses it: literal components with "*" wildcards. A pattern that names no
// port matches only the scheme's default port; a missing or empty search or
// hash, and a missing, empty or "/" path, match anything.
struct UrlPattern {
  std::string text;
  std::string protocol, hostname, port, pathname, search, hash;

  static platform::Result<UrlPattern> compile(std::string_view text);
  bool matches(const platform::Url& url) const;
};

struct Context {
  bool local = true;                // local pages of the application
  std::optional<UrlPattern> remote; // or remote pages matching the pattern
};

struct Entry {
  Context context;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  std::optional<unsigned> scope;
};

struct Permission {
  std::string id;
  std::vector<std::string> allow, deny;
};

struct DefaultGroup {
  std::string description;
  std::vector<std::string> permissions;  // "set:permission" or "set:default"
};

struct PermissionSet {
  std::string key;
  std::optional<DefaultGroup> default_group;
  std::vector<Permission> permissions;
};

// Where the calling page is: one of the application's own pages, or a
// remote page with its full URL.
struct Origin {
  bool local = false;
  std::optional<platform::Url> url;
};

struct CommandAccess {
  std::map<std::string, std::vector<Entry>> allowed;
  std::map<std::string, std::vector<Entry>> denied;  // empty in this program
  std::vector<PermissionSet> sets;
  bool own_permissions = true;
  platform::Url front_end;  // pages on its scheme, host and port are local

  Origin origin_of(const platform::Url& page) const;

  // The entries that admit the call, or none when it is refused.
  std::optional<std::vector<const Entry*>> lookup(std::string_view command,
                                                  std::string_view window_label,
                                                  std::string_view view_label,
                                                  const Origin& origin) const;

  // The lookup for a page URL, as the command bridge asks it: success, or the
  // text "Command {} not allowed by ACL".
  platform::Status admit(std::string_view command, std::string_view window_label,
                         std::string_view view_label, const platform::Url& page) const;
};

// The shell's internal page scheme and host (pages it would serve itself;
// this application carries none).
inline constexpr std::string_view INTERNAL_SCHEME = "zarvo-internal";
inline constexpr std::string_view INTERNAL_HOST = "localhost";

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Builds the permission sets and the resolved table for this application.
// Fails when a window pattern or URL pattern does not compile.
platform::Result<CommandAccess> build_access(const platform::Url& front_end,
                                             std::string_view service_origin);

}  // namespace config
