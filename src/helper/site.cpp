#include "helper/site.h"

#include <glib.h>

#include "config/build_config.h"

namespace helper {

std::string site() { return std::string(config::builtin_texts().service_origin); }

std::string session(const platform::PageView& view) {
  auto origin = platform::Url::parse(site());
  if (!origin) return "";
  auto cookies = view.cookies(*origin);
  // A failed lookup counts as no cookies.
  if (!cookies) return "";
  return session_from(*cookies);
}

std::string session_from(const std::vector<platform::Cookie>& cookies) {
  constexpr std::string_view SUFFIX = "session_token";
  for (const auto& c : cookies) {
    if (c.name.size() >= SUFFIX.size() &&
        c.name.compare(c.name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0)
      return decode_token(c.value);
  }
  return "";
}

std::string decode_token(std::string_view value) {
  std::string bytes = platform::percent_decode(value);
  // GLib's repair stops at NUL bytes, which are valid UTF-8: repair the runs
  // between them and keep the NULs.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nul = bytes.find('\0', start);
    std::string_view run(bytes.data() + start, (nul == std::string::npos ? bytes.size() : nul) - start);
    gchar* text = g_utf8_make_valid(run.data(), static_cast<gssize>(run.size()));
    out += text;
    g_free(text);
    if (nul == std::string::npos) return out;
    out += '\0';
    start = nul + 1;
  }
}

}  // namespace helper
