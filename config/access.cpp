/*
 * Matches labels and URLs against glob patterns and decides whether a page may call a command.
 * UrlPattern::compile splits a pattern text into scheme, host, port, path, query and fragment
 * globs, and matches applies glob_match to each of those parts of a parsed Url.
 * CommandAccess::admit first classifies the page with origin_of. Then lookup checks the denied
 * entries before the allowed ones, so a matching deny always wins, and admit turns a refusal into
 * the not-allowed text.
 */
#include "config/access.h"

#include <cctype>

#include "config/commands.h"

namespace config {

using platform::Error;
using platform::Result;
using platform::Url;

// Backtracking matcher: star remembers the last '*' seen in the pattern, and mark remembers where
// in the text that star began absorbing. On a mismatch the pattern restarts just after the star,
// and the star swallows one more text character. Example: "a*c" on "abxc": 'a' matches, the star
// is set with mark 1, and 'c' fails on 'b' and then on 'x'. Each failure moves mark on, until 'c'
// matches at t = 3 and both texts end together.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A "*" of the pattern is always a wildcard, also where the text has a
    // "*" of its own (a path "/*x", a fragment "#*/route").
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty remainder, so "ab*" accepts "ab"; any other pattern text left
  // over means the text ran out first.
  return p == pattern.size();
}

// Parses left to right: the scheme up to "://", then the authority up to the first '/', '?' or
// '#'. The fragment is cut off before the query is searched, so a '?' inside the fragment stays
// part of hash.
Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return platform::error("invalid URL pattern " + std::string(text) + ": " + std::string(why));
  };
  UrlPattern pat;
  pat.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no scheme");
  pat.protocol = std::string(text.substr(0, sep));
  for (char c : pat.protocol) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == '*'))
      return fail("bad scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("credentials are not supported");
  // The last colon separates the port, and "*" is taken as is; any other port must be one to five
  // digits.
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    pat.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (pat.port != "*") {
      if (pat.port.empty() || pat.port.size() > 5) return fail("bad port");
      for (char c : pat.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("bad port");
    }
  }
  if (authority.empty()) return fail("no host");
  pat.hostname = std::string(authority);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    pat.hash = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    pat.search = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  pat.pathname = std::string(rest);
  if (pat.search.empty()) pat.search = "*";
  if (pat.hash.empty()) pat.hash = "*";
  if (pat.pathname.empty() || pat.pathname == "/") pat.pathname = "*";
  return pat;
}

bool UrlPattern::matches(const Url& url) const {
  std::string port_text = url.explicit_port() ? std::to_string(*url.explicit_port()) : "";
  bool port_ok = port.empty() ? port_text.empty() : glob_match(port, port_text);
  return port_ok && glob_match(protocol, url.scheme()) && glob_match(hostname, url.host()) &&
         glob_match(pathname, url.path()) && glob_match(search, url.query().value_or("")) &&
         glob_match(hash, url.fragment().value_or(""));
}

// A page is local when it is on the internal scheme and host, or shares the front end's origin;
// remote pages keep their full URL for the pattern check in lookup.
Origin CommandAccess::origin_of(const Url& page) const {
  bool internal = page.scheme() == INTERNAL_SCHEME && page.host() == INTERNAL_HOST;
  // No custom page schemes are registered with the shell.
  if (internal || page.same_origin(front_end)) return Origin{true, std::nullopt};
  return Origin{false, page};
}

std::optional<std::vector<const Entry*>> CommandAccess::lookup(std::string_view command,
                                                               std::string_view window_label,
                                                               std::string_view view_label,
                                                               const Origin& origin) const {
  // A local context matches only local callers, and a remote context only remote callers whose URL
  // fits its pattern. An entry with local false and no pattern matches nothing.
  auto context_matches = [&](const Context& c) {
    if (c.local) return origin.local;
    return !origin.local && origin.url && c.remote && c.remote->matches(*origin.url);
  };
  // Either a web-view label or a window label matching one of the entry's globs admits the caller;
  // an entry with both lists empty admits nobody.
  auto caller_matches = [&](const Entry& e) {
    for (const auto& w : e.webviews)
      if (glob_match(w, view_label)) return true;
    for (const auto& w : e.windows)
      if (glob_match(w, window_label)) return true;
    return false;
  };
  std::string name(command);
  // Deny entries need only a matching context, not a matching window, to refuse the call outright.
  if (auto it = denied.find(name); it != denied.end()) {
    for (const auto& e : it->second)
      if (context_matches(e.context)) return std::nullopt;
  }
  std::vector<const Entry*> kept;
  if (auto it = allowed.find(name); it != allowed.end()) {
    for (const auto& e : it->second)
      if (context_matches(e.context) && caller_matches(e)) kept.push_back(&e);
  }
  // Every command must be admitted: those of the shell and its components
  // always, and the program's own because it has a permission set of its own.
  bool own = false;
  for (auto c : OWN_COMMANDS) own = own || c == command;
  // Only one case skips the admission check: an own command called from a local page while
  // own_permissions is false. Then an empty list is still returned as success.
  bool must_be_admitted = !own || !origin.local || own_permissions;
  if (must_be_admitted && kept.empty()) return std::nullopt;
  return kept;
}

platform::Status CommandAccess::admit(std::string_view command, std::string_view window_label,
                                      std::string_view view_label, const Url& page) const {
  // An engaged optional means admitted, even when it holds no entries.
  if (lookup(command, window_label, view_label, origin_of(page))) return {};
  return platform::error(not_allowed_text(command));
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace config
