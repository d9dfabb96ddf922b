#pragma once
// Reading text the way the program's files, links and helper answers are
// written: Unicode white space, decimal numbers and UTF-8 with replacement.
// Plain functions of their arguments; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// A decimal floating-point number that takes the whole text, or none:
//
//   number   = [sign] ( "inf" | "infinity" | "nan" | digits [exponent] )
//   digits   = 1*DIGIT [ "." *DIGIT ] | "." 1*DIGIT
//   exponent = ( "e" | "E" ) [sign] 1*DIGIT
//   sign     = "+" | "-"
//
// The words in any mix of case. Nothing else: no white space, no second
// sign, no hexadecimal and no "nan(...)". The value is the nearest double;
// beyond the largest it is infinity, below the smallest it is zero (both
// keeping the sign), so "1e400" is inf and "1e-400" is 0.
std::optional<double> parse_decimal(std::string_view text);

// `bytes` as UTF-8 with one U+FFFD for each maximal ill-formed subpart, as
// the WHATWG Encoding Standard's UTF-8 decoder gives it: "\xe2\x82" gives one
// U+FFFD, "\xf0\x9f\x98x" one U+FFFD, then "x". NUL bytes stay.
std::string utf8_with_replacements(std::string_view bytes);

}  // namespace platform
