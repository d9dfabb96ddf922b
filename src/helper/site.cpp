#include "helper/site.h"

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
  return utf8_with_replacements(platform::percent_decode(value));
}

// The UTF-8 decoder of the WHATWG Encoding Standard, with replacement: each
// maximal subpart of an ill-formed sequence (the longest start of a valid
// sequence, or a single byte) becomes one U+FFFD. "\xe2\x82" gives one
// U+FFFD; "\xf0\x9f\x98x" gives one U+FFFD, then "x".
std::string utf8_with_replacements(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = at(i);
    size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b <= 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t seen = 1;
    bool whole = true;
    while (seen <= needed) {
      if (i + seen >= n || at(i + seen) < lower || at(i + seen) > upper) {
        whole = false;
        break;
      }
      lower = 0x80, upper = 0xBF;
      ++seen;
    }
    if (whole) {
      out.append(bytes.substr(i, needed + 1));
    } else {
      // The bytes taken so far are one subpart; the byte that broke the
      // sequence is read again on its own.
      out += REPLACEMENT;
    }
    i += seen;
  }
  return out;
}

}  // namespace helper
