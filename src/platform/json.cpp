/*
 * Makes a JavaScript string literal: the text is written as a JSON string, then the raw bytes of
 * U+2028 and U+2029 are replaced with escapes.
 */
#include "platform/json.h"

namespace platform {

std::string js_string(std::string_view text) {
  std::string json = write_json(Json(std::string(text)));
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // U+2028 / U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
    if (i + 2 < json.size() && static_cast<unsigned char>(json[i]) == 0xE2 &&
        static_cast<unsigned char>(json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      out += json[i + 2] == static_cast<char>(0xA8) ? "\\u2028" : "\\u2029";
      // This skips the two continuation bytes; the loop's ++i then passes the third byte.
      i += 2;
      continue;
    }
    out += json[i];
  }
  return out;
}

}  // namespace platform
