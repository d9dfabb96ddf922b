#include "helper/preview.h"

#include "main/zoom.h"
#include "platform/log.h"

namespace helper {

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string url_input(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  return text;
}

std::optional<WebOrigin> web_origin(std::string_view input) {
  // The basic URL parser of the URL standard, as far as the origin of a
  // special URL goes.
  const std::string text = url_input(input);

  // Scheme state: an ASCII alpha, then alphanumerics, "+", "-" or ".", then ":".
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  WebOrigin o;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    o.scheme += lower(c);
  }
  auto default_port = platform::default_port(o.scheme);
  if (!default_port) return std::nullopt;  // not a special scheme with a host

  // Special authority (ignore) slashes state: every "/" and "\" is skipped.
  size_t i = colon + 1;
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  // Authority state: up to "/", "\", "?" or "#"; the last "@" ends the
  // credentials.
  size_t end = text.find_first_of("/\\?#", i);
  std::string authority = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  // Host state: a ":" outside brackets starts the port.
  std::string host, port;
  bool bracket = false;
  size_t k = 0;
  for (; k < authority.size(); ++k) {
    char c = authority[k];
    if (c == '[') bracket = true;
    if (c == ']') bracket = false;
    if (c == ':' && !bracket) break;
    host += c;
  }
  if (k < authority.size()) port = authority.substr(k + 1);
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 65535) return std::nullopt;
    if (n != *default_port) o.port = n;
  }
  // Host parsing: percent-decoded, then (for ASCII) lower-cased. Hosts that
  // need IDNA or IPv4 number forms stay as written here; they never equal
  // the two hosts a preview admits, and GLib keeps them as written too or
  // reads them differently, so they are refused either way.
  std::string decoded = platform::percent_decode(host);
  for (char c : decoded) o.host += lower(c);
  return o;
}

platform::Result<platform::Url> preview_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return url.error();
  auto admitted = [](const platform::Url& u) {
    return u.scheme() == "http" && (u.host() == "localhost" || u.host() == "127.0.0.1");
  };
  if (!admitted(*url)) return platform::error(NOT_LOCAL_MESSAGE);
  // The web view is given the page's own text (the URL's text) and reads it
  // by the URL standard: that must name the same origin as GLib's reading.
  WebOrigin glib{url->scheme(), url->host(), url->explicit_port()};
  auto web = web_origin(url->text());
  if (!web || !(*web == glib)) return platform::error(NOT_LOCAL_MESSAGE);
  return url;
}

bool same_origin(const platform::Url& a, const platform::Url& b) { return a.same_origin(b); }

std::string preview_error_text(const platform::Error& e) { return e.message; }

platform::Status preview_show(const platform::ShellHandle& shell, const std::string& text, double x,
                              double y, double width, double height, bool covered) {
  auto url = preview_url(text);
  if (!url) return url.error();

  auto zoom = shell.state<app::Zoom>();
  if (!zoom) platform::fatal("state not managed: Zoom");
  double z = zoom->factor.copy();
  x *= z;
  y *= z;
  width *= z;
  height *= z;

  auto fail = [](const platform::Error& e) { return platform::error(preview_error_text(e)); };
  if (auto view = shell.view(PREVIEW_VIEW)) {
    // Another origin loads afresh; the same origin keeps its page, whatever
    // its path, so that a development server's own navigation stays.
    auto current = view->url();
    if (!current || !same_origin(*current, *url))
      if (auto s = view->navigate(*url); !s) return fail(s.error());
    if (auto s = view->set_position(x, y); !s) return fail(s.error());
    if (auto s = view->set_size(width, height); !s) return fail(s.error());
    auto s = covered ? view->hide() : view->show();
    if (!s) return fail(s.error());
    return {};
  }
  auto main = shell.window("main");
  if (!main) return platform::error("no window");
  auto added = shell.add_child_view(*main, PREVIEW_VIEW, *url, platform::Rect{x, y, width, height});
  if (!added) return fail(added.error());
  return {};
}

platform::Status preview_hide(const platform::ShellHandle& shell) {
  if (auto view = shell.view(PREVIEW_VIEW)) (void)view->close();
  return {};
}

platform::Status preview_reload(const platform::ShellHandle& shell) {
  if (auto view = shell.view(PREVIEW_VIEW)) view->run_page_script("location.reload()");
  return {};
}

}  // namespace helper
