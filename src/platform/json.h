#pragma once
// JSON the program writes (page-event details, meeting actions, answers to
// page calls) is compact, with object members in ascending byte order of
// their keys. nlohmann::json keeps objects in a std::map<std::string, ...>,
// whose ordering compares bytes as unsigned char, so that order comes for
// free. A float stored in a Json is widened to double; a value that is not
// finite is written as null.

#include <nlohmann/json.hpp>
#include <string>

namespace platform {

using Json = nlohmann::json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD rather than throwing.
inline std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JavaScript literal for a text: the JSON string, with U+2028 and U+2029
// escaped as well so that the result is safe inside any script.
std::string js_string(std::string_view text);

}  // namespace platform
