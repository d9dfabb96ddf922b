/*
 * Gets the session token from the view's cookies for the build's service origin: the first cookie
 * whose name ends with "session_token" is percent-decoded and made valid UTF-8, and any failed
 * step gives the empty text.
 */
#include "helper/site.h"

#include "config/build_config.h"
#include "platform/text.h"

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
  // The size check comes first so the compare position cannot wrap below zero for a short name.
  constexpr std::string_view SUFFIX = "session_token";
  for (const auto& c : cookies) {
    if (c.name.size() >= SUFFIX.size() &&
        c.name.compare(c.name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0)
      return decode_token(c.value);
  }
  return "";
}

std::string decode_token(std::string_view value) {
  return platform::utf8_with_replacements(platform::percent_decode(value));
}

}  // namespace helper
