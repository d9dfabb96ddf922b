#include "platform/text.h"

#include <locale.h>
#include <stdlib.h>

namespace platform {

namespace {

unsigned char byte_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The character of valid UTF-8 that starts at `i`, and its length in bytes.
char32_t char_at(std::string_view s, size_t i, size_t& len) {
  unsigned char b = byte_at(s, i);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte_at(s, i + k) & 0x3F);
  return c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool same_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether `text` (the sign already taken off) is a number of the grammar.
bool is_unsigned_decimal(std::string_view text) {
  if (same_word(text, "inf") || same_word(text, "infinity") || same_word(text, "nan")) return true;
  size_t i = 0, n = text.size();
  size_t whole = 0, fraction = 0;
  while (i < n && is_digit(text[i])) ++i, ++whole;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++fraction;
  }
  if (whole + fraction == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && is_white_space(char_at(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    // Back over continuation bytes to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (byte_at(text, start) & 0xC0) == 0x80) --start;
    if (!is_white_space(char_at(text, start, len))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!is_unsigned_decimal(digits)) return std::nullopt;
  // strtod in the "C" locale rounds to nearest and gives ±HUGE_VAL (infinity)
  // beyond the range and zero or a subnormal below it; its ERANGE is not a
  // failure here. The text is checked, so it reads all of it.
  static const locale_t C_LOCALE = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string copy(text);
  return ::strtod_l(copy.c_str(), nullptr, C_LOCALE);
}

// The UTF-8 decoder of the WHATWG Encoding Standard, with replacement: each
// maximal subpart of an ill-formed sequence (the longest start of a valid
// sequence, or a single byte) becomes one U+FFFD.
std::string utf8_with_replacements(std::string_view bytes) {
  constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char b = byte_at(bytes, i);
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
      if (i + seen >= n || byte_at(bytes, i + seen) < lower || byte_at(bytes, i + seen) > upper) {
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

}  // namespace platform
