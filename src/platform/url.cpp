#include "platform/url.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace platform {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}
}  // namespace

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view text) {
  // Leading and trailing spaces and control characters are no part of a
  // URL, for the web as for GLib's relaxed parsing.
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  std::string owned(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(owned.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
                          &err);
  if (!uri) {
    std::string msg = err ? err->message : "not a URL";
    if (err) g_error_free(err);
    return error("invalid URL " + owned + ": " + msg);
  }
  Url u;
  u.scheme_ = lower(g_uri_get_scheme(uri));
  // The web lowers the host of the special schemes only; another scheme's
  // host is opaque and kept as written ("zarvo-email://SIGNIN" is not
  // "signin").
  const char* host = g_uri_get_host(uri);
  u.host_ = host ? (is_special(u.scheme_) ? lower(host) : std::string(host)) : "";
  if (is_special(u.scheme_) && u.scheme_ != "file" && u.host_.empty()) {
    g_uri_unref(uri);
    return error("invalid URL " + owned + ": empty host");
  }
  int port = g_uri_get_port(uri);
  if (port >= 0 && default_port(u.scheme_) != port) u.port_ = port;
  u.path_ = g_uri_get_path(uri);
  if (u.path_.empty() && is_special(u.scheme_)) u.path_ = "/";
  if (const char* q = g_uri_get_query(uri)) u.query_ = q;
  if (const char* f = g_uri_get_fragment(uri)) u.fragment_ = f;
  // The text is the page's own, never a serialisation of GLib's parts: GLib
  // drops the brackets of an IPv6 host and decodes escapes of unreserved
  // characters, so each round through it would change the URL ("%%32%65"
  // becomes "%2e", then "."). What is opened or compared is what the page gave.
  u.text_ = std::move(owned);
  g_uri_unref(uri);
  return u;
}

std::optional<int> Url::port() const { return port_ ? port_ : default_port(scheme_); }

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port() == other.port();
}

std::string Url::host_and_port() const {
  // An IPv6 address is written in brackets, as in the URL.
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return port_ ? host + ":" + std::to_string(*port_) : host;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percent_decode(plus);
}

}  // namespace platform
