/*
 * Parses minisign public key and signature files and verifies their prehashed Ed25519 signatures
 * with libsodium. The parsers split the text with next_line, decode the base64 lines through
 * base64_decode, and copy fixed-size fields out of the decoded bytes. Hasher builds the
 * BLAKE2b-512 digest that verify_hash checks in two steps: first the file signature over the
 * digest, then the global signature over the signature bytes followed by the trusted comment.
 * verify runs both for a file held whole in memory. base64_decode, the Hasher constructor and
 * verify_hash run init_sodium before they use libsodium.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <cstring>

#include "platform/log.h"

namespace platform::minisign {

namespace {

// state_ in Hasher is a 384-byte buffer that is cast to libsodium's hash state, so the build fails
// if that state would not fit in it.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The function-local static runs sodium_init once. A negative result ends the program through
// fatal, so no caller goes on with a library that did not start.
void init_sodium() {
  // Safe to call from several threads and more than once.
  static const int ready = sodium_init();
  if (ready < 0) fatal("libsodium cannot start");
}

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// Splits off the next line, without its "\n" (and a "\r" before it).
bool next_line(std::string_view& text, std::string_view& line) {
  // Returns false only on empty text. A final "\n" therefore yields no empty last line: "a\r\nb\n"
  // gives "a", then "b", then false.
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  line = text.substr(0, nl);
  // When there is no newline, the rest becomes empty, so the next call returns false.
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // libsodium's decoder takes some bytes outside the alphabet (those of
  // 0x80 and above) for digits; only the alphabet and "=" get through here,
  // and libsodium then checks the padding and the length.
  auto in_alphabet = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  for (char c : text)
    if (!in_alphabet(static_cast<unsigned char>(c))) return error("not base64");
  // Every 4 characters decode to at most 3 bytes, and the extra 3 cover a partial last group. For
  // example, a 56-character key line gets a 45-byte buffer and yields len 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored (nullptr). The end check rejects any input that the decoder stopped
  // short of.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return error("not base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string_view line, key_line;
  if (!next_line(text, line)) return error("empty public key");
  // The untrusted comment line is optional. A first line without that prefix is taken as the key
  // itself.
  if (line.starts_with(UNTRUSTED)) {
    if (!next_line(text, key_line)) return error("public key file without a key");
  } else {
    key_line = line;
  }
  std::string_view rest;
  // Only blank lines may follow the key.
  while (next_line(text, rest))
    if (!rest.empty()) return error("public key file with extra lines");
  auto raw = base64_decode(key_line);
  // 42 bytes = 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42) return error("malformed public key");
  if (raw->compare(0, 2, "Ed") != 0) return error("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  std::string_view untrusted, sig_line, trusted, global_line, rest;
  // Exactly four lines in this order are required. The untrusted comment's text is checked for its
  // prefix and then dropped.
  if (!next_line(text, untrusted) || !untrusted.starts_with(UNTRUSTED) ||
      !next_line(text, sig_line) || !next_line(text, trusted) || !trusted.starts_with(TRUSTED) ||
      !next_line(text, global_line))
    return error("malformed signature file");
  while (next_line(text, rest))
    if (!rest.empty()) return error("signature file with extra lines");
  auto raw = base64_decode(sig_line);
  // 74 bytes = 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return error("malformed signature");
  // "Ed" is tested before "ED" so that a legacy signature gets its own message.
  if (raw->compare(0, 2, "Ed") == 0) return error("legacy signatures are not accepted");
  if (raw->compare(0, 2, "ED") != 0) return error("unsupported signature algorithm");
  auto global = base64_decode(global_line);
  if (!global || global->size() != 64) return error("malformed global signature");
  Signature sig;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The comment text after the prefix may be empty.
  sig.trusted_comment = std::string(trusted.substr(TRUSTED.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Hasher::Hasher() {
  init_sodium();
  // The hash is unkeyed and 64 bytes long, which matches Hash, the length finish writes.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void Hasher::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes.data(),
                            bytes.size());
}

Hash Hasher::finish() {
  Hash hash;
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), hash.data(),
                           hash.size());
  return hash;
}

Status verify_hash(const PublicKey& key, const Signature& sig, const Hash& hash) {
  init_sodium();
  // A key id mismatch is reported before any signature is checked.
  if (sig.key_id != key.key_id) return error("signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) !=
      0)
    return error("the signature does not match the file");
  // The global signature's message is the 64 raw signature bytes with the trusted comment text
  // appended directly after them.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return error("the trusted comment does not match its signature");
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> file) {
  Hasher hasher;
  // The whole span is hashed in one update, and then both signatures are checked against that
  // digest.
  hasher.update(file);
  return verify_hash(key, sig, hasher.finish());
}

}  // namespace platform::minisign
