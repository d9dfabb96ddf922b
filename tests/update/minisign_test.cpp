/*
 * Checks that signatures made by the minisign tool pass parse_public_key, parse_signature and
 * verify, and that a Hasher fed in pieces gives a hash verify_hash accepts. It also checks that
 * tampered, foreign, legacy, forged or malformed signatures are refused, and that base64_decode is
 * strict. Each Signed test starts with a fresh key pair and a written file, and sign runs minisign
 * on that file.
 */
#include "platform/update/minisign.h"

#include <gtest/gtest.h>

#include <optional>

#include "tools.h"

using namespace platform::minisign;
using namespace update_test;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Members initialize in declaration order: dir first, then the key made in it, then the file path
// inside it. SetUp writes content, so sign always finds the file.
struct Signed : ::testing::Test {
  TempDir dir;
  KeyPair key = make_key(dir.path);
  fs::path file = dir.path / "zarvo-email.tar.gz";
  // 300011 bytes, so hashing in pieces takes many update calls.
  std::string content = std::string(300000, 'z') + "the archive";
  void SetUp() override { write_file(file, content); }
};

}  // namespace

TEST_F(Signed, accepts_a_prehashed_signature_made_by_minisign) {
  auto sig_text = sign(key, file);
  auto pk = parse_public_key(key.public_text());
  auto sig = parse_signature(sig_text);
  ASSERT_TRUE(pk) << pk.error().message;
  ASSERT_TRUE(sig) << sig.error().message;
  // The trusted comment is the text sign passed to minisign with -t.
  EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:zarvo-email.tar.gz");
  EXPECT_TRUE(verify(*pk, *sig, bytes_of(content)));

  // The hash taken in uneven pieces is the same hash.
  Hasher hasher;
  // Steps of 7777 give 38 whole pieces and a last piece of 4485 bytes; the min keeps that last
  // subspan inside content.
  for (size_t at = 0; at < content.size(); at += 7777)
    hasher.update(bytes_of(content).subspan(at, std::min<size_t>(7777, content.size() - at)));
  EXPECT_TRUE(verify_hash(*pk, *sig, hasher.finish()));

  // Only the key's base64 line is enough too.
  auto text = key.public_text();
  // Drops the untrusted comment line and keeps the base64 key line.
  auto line = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(parse_public_key(line));
}

TEST_F(Signed, refuses_what_does_not_verify) {
  auto good = sign(key, file);
  auto other_key = make_key(dir.path, "other");
  std::string by_other = sign(other_key, file);
  // Passing true makes sign add -l to the minisign command.
  std::string legacy = sign(key, file, true);
  auto pk = parse_public_key(key.public_text()).value();

  // The trusted comment changed without the key: the global signature fails.
  std::string forged = good;
  // Both texts are 11 bytes long, so only the trusted comment changes.
  forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");

  struct Case {
    const char* name;
    std::string sig;
    std::string file;
  };
  std::string tampered = content;
  // Flips the lowest bit of a single byte.
  tampered[1000] ^= 1;
  const Case cases[] = {
      {"a tampered file", good, tampered},
      {"another key", by_other, content},
      {"a legacy signature", legacy, content},
      {"a forged trusted comment", forged, content},
      {"a truncated signature file (last line cut)", good.substr(0, good.size() - 20), content},
      {"a truncated signature file (two lines)", good.substr(0, good.find("trusted comment:")),
       content},
      {"an empty signature file", "", content},
      {"a signature that is not base64",
       "untrusted comment: x\n!!!!\ntrusted comment: x\n"
       "AAAA\n",
       content},
      {"extra lines", good + "more\n", content},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.sig);
    // Short-circuits: a case counts as refused whether parsing or verify refuses it.
    bool verified = sig && verify(pk, *sig, bytes_of(c.file));
    EXPECT_FALSE(verified) << c.name;
  }
  // The good one passes with the same code path, so the cases fail for their
  // own reason.
  EXPECT_TRUE(verify(pk, parse_signature(good).value(), bytes_of(content)));
  // Legacy signatures are refused at parse time, with this exact message.
  EXPECT_EQ(parse_signature(legacy).error().message, "legacy signatures are not accepted");
}

TEST(MinisignKeys, refuses_malformed_public_keys) {
  // Each input is empty, has no key line, or has a key line too short to decode or hold a key.
  for (const char* text : {"", "untrusted comment: x\n", "RWQ=", "untrusted comment: x\nRWQ=\n",
                           "untrusted comment: x\n!!\n"}) {
    EXPECT_FALSE(parse_public_key(text)) << text;
  }
}

TEST(Base64, is_strict_about_its_alphabet_and_padding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // A nullopt means base64_decode must fail. The empty text decodes to no bytes, and any length
  // that is not a multiple of four, stray whitespace or padding in the middle is refused.
  const Case cases[] = {
      {"", ""},
      {"emFy", "zar"},
      {"emFyvw==", "zar\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      // Bytes outside the alphabet are not digits.
      {std::string{'0', '\x94', '\x99', 'a'}, std::nullopt},
      {"emF\xffy", std::nullopt},
      {"emFy\n", std::nullopt},
      {"em Fy", std::nullopt},
      {"emFy-_==", std::nullopt},  // the URL-safe alphabet is another one
      {"emF", std::nullopt},
      {"em==Fy", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    // Holds both ways: a result that should be refused must not be ok.
    EXPECT_EQ(got.ok(), c.bytes.has_value()) << c.text;
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
}
