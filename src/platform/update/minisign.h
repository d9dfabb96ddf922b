#pragma once
// minisign signatures, checked with libsodium.
//
// Formats (https://jedisct1.github.io/minisign/):
//   public key file   "untrusted comment: <text>\n"
//                     base64("Ed" || key id (8) || Ed25519 public key (32)) "\n"
//   signature file    "untrusted comment: <text>\n"
//                     base64(algorithm (2) || key id (8) || signature (64)) "\n"
//                     "trusted comment: <text>\n"
//                     base64(global signature (64)) "\n"
// The algorithm "ED" signs the BLAKE2b-512 hash of the file; "Ed" (legacy)
// signs the file itself and is refused here. The global signature signs the
// signature followed by the trusted comment's text, so that comment cannot
// be changed without the secret key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};  // over the BLAKE2b-512 hash of the file
  std::string trusted_comment;          // without its "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

using Hash = std::array<uint8_t, 64>;

// The public key file's text, or only its base64 line.
Result<PublicKey> parse_public_key(std::string_view text);
// A whole signature file. Anything but a prehashed ("ED") signature in the
// four-line form above is an error.
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 of a file given in pieces, as the prehashed form signs it.
class Hasher {
 public:
  Hasher();
  void update(std::span<const uint8_t> bytes);
  Hash finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks a signature of the file whose hash is `hash`: the key id, the
// signature and the global signature over the trusted comment.
Status verify_hash(const PublicKey& key, const Signature& sig, const Hash& hash);
Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> file);

// Standard base64 (with padding), strict: the whole text and nothing else.
Result<std::string> base64_decode(std::string_view text);

}  // namespace platform::minisign
