// The meeting actions' wire format, byte for byte.
#include <glib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "meeting/upload.h"

using namespace meeting;
using platform::Json;

namespace {
// A fixed 36-character id, so every expected text can be compared whole.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
}

TEST(MeetingActions, an_audio_action_is_written_byte_for_byte) {
  Piece piece;
  // The bytes include a zero and values above 0x7f, so the data field is base64 of raw bytes: nine
  // bytes give twelve characters and no padding.
  piece.wav = {0x52, 0x49, 0x46, 0x46, 0x00, 0xff, 0x10, 0xfb, 0xef};
  piece.label = "others";
  piece.start_ms = 15000;
  piece.end_ms = 30000;
  piece.tries = 3;
  // tries is not written. The keys come out in byte order, so endMs precedes format and id
  // precedes startMs.
  EXPECT_EQ(
      action_text(audio_action(ID, piece)),
      "{\"action\":\"audio\",\"data\":\"UklGRgD/EPvv\",\"endMs\":30000,\"format\":\"wav\","
      "\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"startMs\":15000,\"track\":\"others\"}");
  EXPECT_EQ(action_text(end_action(ID)),
            "{\"action\":\"end\",\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
}

TEST(MeetingActions, strings_escape_only_quotes_backslashes_and_control_characters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a/b", "\"a/b\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      // Longer texts are scanned a word at a time: what needs an escape is
      // found at any position, and bytes beyond ASCII never pose as one.
      {"abcdefgh/ijklmnop\x1f" "\xff\xa2\xdc\x9f\xe0\xa0\xa2\xdc" "qrstuvwx\\",
       "\"abcdefgh/ijklmnop\\u001f\xff\xa2\xdc\x9f\xe0\xa0\xa2\xdcqrstuvwx\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(action_text(Json(c.text)), c.written) << c.text;
}

TEST(MeetingActions, objects_are_compact_with_keys_in_byte_order) {
  Json v = Json::object();
  v["b"] = -3;
  v["B"] = true;
  v["a"] = Json::array({1, nullptr, "x"});
  v["\xc3\xa9"] = 1.5;
  v["a b"] = Json::object({{"z", 0}, {"y", 18446744073709551615ull}});
  // B sorts first because uppercase bytes are lower, and the key starting above 0x7f sorts last.
  // Nested objects are sorted too, and the largest unsigned 64-bit value is written exactly.
  EXPECT_EQ(action_text(v),
            "{\"B\":true,\"a\":[1,null,\"x\"],\"a b\":{\"y\":18446744073709551615,\"z\":0},"
            "\"b\":-3,\"\xc3\xa9\":1.5}");
}

TEST(MeetingActions, base64_is_standard_and_padded) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(base64(std::vector<uint8_t>(in.begin(), in.end())), out) << in;
  }
  // A whole piece's worth of bytes, against GLib's encoder.
  std::vector<uint8_t> bytes(480044);
  // A fixed seed makes the large input the same on every run, so any mismatch can be reproduced.
  std::mt19937 random(7);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  // g_base64_encode returns a newly allocated string, which is why g_free follows the comparison.
  gchar* expected = g_base64_encode(bytes.data(), bytes.size());
  EXPECT_EQ(base64(bytes), expected);
  g_free(expected);
}
