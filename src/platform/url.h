#pragma once
// One URL type for navigation, deep links, previews and the access table.
// It wraps GLib's GUri parser and normalises the parts as browsers do: the
// scheme in lower case, the host too for the special schemes (http, https,
// ws, wss, ftp, file), the default port dropped, an empty path of a special
// scheme read as "/". The parts are GLib's reading, which also resolves dot
// segments and decodes escapes of unreserved characters; the whole text is
// kept as it was given.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class Url {
 public:
  // An absolute URL, or an error that says why the text is not one.
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case
  // Empty when none; an IPv6 address without its brackets.
  const std::string& host() const { return host_; }
  // The explicit port, or none when the URL has none or gives the scheme's
  // default port.
  std::optional<int> explicit_port() const { return port_; }
  // The port with the scheme's default filled in (http 80, https 443,
  // ws 80, wss 443, ftp 21); none for schemes without a default.
  std::optional<int> port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The URL as given (the page's own text, brackets and escapes included,
  // without leading or trailing spaces): what is handed on or compared as a
  // whole.
  const std::string& text() const { return text_; }

  // Scheme, host and port are all the same (the web's "same origin").
  bool same_origin(const Url& other) const;
  // Host with ":port" when the port is explicit, as location.host gives it.
  std::string host_and_port() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string scheme_, host_, path_, text_;
  std::optional<int> port_;
  std::optional<std::string> query_, fragment_;
};

std::optional<int> default_port(std::string_view scheme);

// Percent-decoding into bytes: "%" followed by two hexadecimal digits is the
// byte they spell; anything else, a lone or broken "%" included, stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a
// space and percent escapes are decoded.
std::string form_decode(std::string_view text);

}  // namespace platform
