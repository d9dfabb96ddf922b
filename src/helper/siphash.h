#pragma once
// SipHash-1-3 (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// with one compression round per word and three finalisation rounds): the
// keyed 64-bit hash the helper key is made from.

#include <cstdint>
#include <string_view>

namespace helper {

// The 64-bit SipHash-1-3 value of `data` under the key (k0, k1), where k0
// is the key's first eight bytes read little-endian and k1 the last eight.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace helper
