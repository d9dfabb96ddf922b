#include "helper/siphash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "helper/helper.h"

namespace {

// The message of length n is the bytes 0, 1, ..., n-1.
std::string ramp(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

}  // namespace

// Published SipHash-1-3 values of the reference implementation: the all-zero
// key, and the key pair CPython derives from PYTHONHASHSEED=12345. The
// lengths reach every tail length and whole-word boundaries.
TEST(SipHash13, matches_the_reference_vectors) {
  struct Case {
    size_t length;
    uint64_t k0, k1, value;
  };
  constexpr uint64_t K0 = 0x25556dc46dc3dca0ULL, K1 = 0xfc3ee4dbd06f6c90ULL;
  const Case cases[] = {
      {0, 0, 0, 0xd1fba762150c532cULL},   {1, 0, 0, 0x68a914128e01e473ULL},
      {2, 0, 0, 0x010bac45c41e3669ULL},   {3, 0, 0, 0x4d4c9a4a8ef6e0adULL},
      {7, 0, 0, 0x2f098ab0c751325aULL},   {8, 0, 0, 0xead411e67ebe2eeaULL},
      {9, 0, 0, 0x75927f9d95124362ULL},   {15, 0, 0, 0xf30eb725bb91c9eaULL},
      {16, 0, 0, 0x8972188433a5c5b7ULL},  {17, 0, 0, 0x4883c49a2c009c1dULL},
      {24, 0, 0, 0x31185a47af932f3aULL},  {63, 0, 0, 0x385d3e39e5f37359ULL},
      {1, K0, K1, 0xddb5fc492fbdf63aULL}, {7, K0, K1, 0x831edfe12fee6ffdULL},
      {8, K0, K1, 0x354edb093928c942ULL}, {9, K0, K1, 0x09a5e47bf18abeccULL},
      {16, K0, K1, 0x2e932605ea370595ULL}, {63, K0, K1, 0x171afa1ac779cd10ULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(helper::siphash13(c.k0, c.k1, ramp(c.length)), c.value) << "length " << c.length;
}

TEST(HelperKey, is_two_siphash_values_as_32_lower_case_hex_digits) {
  // Byte 0 under (0, 0) is the reference value of length 1; byte 1 is
  // hashed under (k0 + 1, k1).
  std::string key = helper::make_key(0, 0);
  EXPECT_EQ(key.substr(0, 16), "68a914128e01e473");
  char second[17];
  std::snprintf(second, sizeof second, "%016llx",
                static_cast<unsigned long long>(helper::siphash13(1, 0, std::string(1, '\1'))));
  EXPECT_EQ(key.substr(16), second);
  EXPECT_THAT(helper::make_key(~0ULL, 42), testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST(HelperKey, is_fresh_for_every_state) {
  auto a = helper::Helper::make(), b = helper::Helper::make();
  EXPECT_THAT(a->key, testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a->key, b->key);
  EXPECT_FALSE(a->running);
}
