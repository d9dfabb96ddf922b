/*
 * Builds the program's update client on top of the HTTP, minisign and install helpers. `check`
 * fetches the manifest under its own size cap and turns it into an `Update` only when its version
 * is newer than the running one. `download` streams that update's archive, hashing each chunk as
 * it arrives, then verifies the minisign signature and requires its trusted comment to name this
 * release. `install` hands the verified bytes to the installer. The three closures share one
 * immutable settings object, and `check` and `download` also share one HTTP client.
 */
#include "platform/update.h"

#include "platform/json.h"
#include "platform/update/install.h"
#include "platform/update/minisign.h"
#include "platform/url.h"

namespace platform {

namespace {

Result<std::string> fetch_text(http::Client& client, const std::string& url,
                               const http::StreamLimits& limits, uint64_t max) {
  std::string body;
  // The manifest gets its own body cap, `max`, in place of the archive's; every other stream limit
  // is kept.
  http::StreamLimits capped = limits;
  capped.max_body = max;
  // The callback appends each chunk to `body` and always returns true.
  auto got = http::get_stream(client, url, capped, [&](std::span<const uint8_t> chunk, auto) {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  });
  if (!got) return got.error();
  return body;
}

Result<Bytes> download(const UpdateSettings& s, http::Client& client, const Update& update,
                       const UpdateChunk& on_chunk, const UpdateFinish& on_finish) {
  // The key and the signature are read before a byte is fetched; the file
  // is hashed as it arrives, so the check at the end costs two Ed25519
  // verifications, not a second pass over the archive.
  auto key = minisign::parse_public_key(s.public_key);
  if (!key) return key.error();
  auto sig_text = minisign::base64_decode(update.signature);
  if (!sig_text) return error("the manifest's signature is not base64");
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return sig.error();

  Bytes archive;
  minisign::Hasher hasher;
  bool reserved = false;
  auto got = http::get_stream(client, update.url, s.limits,
                              [&](std::span<const uint8_t> chunk, std::optional<uint64_t> total) {
                                // Space is reserved only on the first chunk. `reserved` turns true
                                // even when no total came with it, so a total that shows up in a
                                // later chunk is not used.
                                if (!reserved && total) archive.reserve(*total);
                                reserved = true;
                                hasher.update(chunk);
                                archive.insert(archive.end(), chunk.begin(), chunk.end());
                                on_chunk(chunk.size(), total);
                                return true;
                              });
  if (!got) return got.error();
  on_finish();
  // The digest comes from the bytes as streamed. A bad signature fails here, after `on_finish` has
  // already run.
  if (auto ok = minisign::verify_hash(*key, *sig, hasher.finish()); !ok) return ok.error();
  // The verified comment is what binds the archive to the release: the
  // version the user is told comes from the unsigned manifest, so without
  // this an old signed archive, or another platform's, could be served
  // under any version.
  if (sig->trusted_comment != release_comment(update.version))
    return error("the archive is signed for another release");
  return archive;
}

}  // namespace

std::string release_comment(std::string_view version) {
  return std::string(RELEASE_NAME) + " " + std::string(version) + " " + UPDATE_PLATFORM;
}

Result<std::optional<Update>> parse_manifest(std::string_view text, const config::SemVer& current) {
  // With the third argument false, unparsable text gives a discarded value instead of throwing;
  // the next line checks for it.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return error("the manifest is not JSON");
  auto string_at = [](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    // A key that is present but not a string counts as absent.
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version_text = string_at(doc, "version");
  if (!version_text) return error("the manifest has no version");
  // The text goes into alerts and page scripts as it is.
  if (version_text->size() > MAX_VERSION_BYTES) return error("the manifest's version is too long");
  auto version = config::SemVer::parse(*version_text);
  if (!version) return version.error();
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return error("the manifest has no platforms");
  auto entry = platforms->find(UPDATE_PLATFORM);
  if (entry == platforms->end() || !entry->is_object())
    return error(std::string("the manifest has no entry for ") + UPDATE_PLATFORM);
  auto url = string_at(*entry, "url");
  auto signature = string_at(*entry, "signature");
  if (!url || !signature) return error("the manifest's entry lacks its url or signature");
  auto parsed_url = Url::parse(*url);
  // The https check runs before the version comparison, so a malformed entry is an error even when
  // no update is offered.
  if (!parsed_url || parsed_url->scheme() != "https") return error("the archive is not on https");
  // A version that is not newer is a success with no update, not an error. For example, with
  // current 1.4.0, a manifest giving 1.4.0 or 1.3.9 yields an empty optional.
  if (!(*version > current)) return std::optional<Update>{};
  // The version is kept as its raw text because `release_comment` compares that exact text. Notes
  // and pub_date are optional and default to empty.
  Update update{*version_text, string_at(doc, "notes").value_or(""),
                string_at(doc, "pub_date").value_or(""), *url, *signature};
  return std::optional<Update>(std::move(update));
}

Result<UpdateSettings> update_settings(const config::BuiltinConfig& config) {
  UpdateSettings s;
  s.endpoint = config::update_endpoint(config);
  // The built-in key is base64 of the key file's text. It is only decoded here and is parsed into
  // a key at download time.
  auto key = minisign::base64_decode(config::update_pubkey(config));
  if (!key) return error("the built-in update key is not base64");
  s.public_key = *key;
  s.current = config.package.version;
  auto dir = install::running_install_dir();
  if (!dir) return dir.error();
  s.install_dir = *dir;
  s.trust = {http::host_of(config.service_origin), config.trusted_certificate};
  return s;
}

UpdateClient make_update_client(UpdateSettings settings) {
  // The settings are moved into a shared const object so that every closure keeps them alive and
  // reads the same copy.
  auto s = std::make_shared<const UpdateSettings>(std::move(settings));
  std::shared_ptr<http::Client> http_client = http::make_client(s->trust);
  UpdateClient client;
  client.check = [s, http_client]() -> Result<std::optional<Update>> {
    auto text = fetch_text(*http_client, s->endpoint, s->limits, s->max_manifest);
    if (!text) return text.error();
    return parse_manifest(*text, s->current);
  };
  client.download = [s, http_client](const Update& update, const UpdateChunk& on_chunk,
                                     const UpdateFinish& on_finish) {
    return download(*s, *http_client, update, on_chunk, on_finish);
  };
  client.install = [s](const Update&, Bytes archive) -> Status {
    // The installer is called with its default limits.
    return install::install_archive(archive, s->install_dir);
  };
  return client;
}

}  // namespace platform
