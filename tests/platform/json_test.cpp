/*
 * Tests that write_json writes compactly, sorts object keys by raw bytes (Z before z), writes
 * floats as doubles and NaN or infinity as null, and how js_string quotes text for use in script.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform;

TEST(Json, writes_compactly_with_keys_in_byte_order) {
  Json j = {{"b", 1}, {"a", {{"z", true}, {"Z", false}}}, {"\xc3\xa9", 2}, {"_", nullptr}};
  EXPECT_EQ(write_json(j), R"({"_":null,"a":{"Z":false,"z":true},"b":1,"é":2})");
}

TEST(Json, widens_floats_and_writes_non_finite_as_null) {
  Json j = {{"level", 0.1f}, {"nan", std::nanf("")},
            {"inf", std::numeric_limits<float>::infinity()}};
  // 0.1f is widened to double before it is written, so its float error shows in the digits.
  EXPECT_EQ(write_json(j), R"({"inf":null,"level":0.10000000149011612,"nan":null})");
}

TEST(Json, js_string_escapes_quotes_and_line_separators) {
  EXPECT_EQ(js_string("a'b\"c\\\n"), R"("a'b\"c\\\n")");
  EXPECT_EQ(js_string("x\xe2\x80\xa8y\xe2\x80\xa9"), R"("x\u2028y\u2029")");
  EXPECT_EQ(js_string("</script>"), R"("</script>")");
}
