#pragma once
// The update component: what the update routine asks of the platform.
// Four operations, each answering with a value or an error:
//   - obtaining the client (configured from the built-in endpoint and key);
//   - check: the manifest, and whether it offers a version newer than the
//     application's own (semantic-version precedence);
//   - download: the archive, streamed, then its minisign signature checked
//     with the built-in key, its trusted comment naming this very release
//     (`release_comment`);
//   - install: the archive in place of the installation folder.
//
// The manifest is one JSON document at the endpoint:
//   {"version": "1.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// The struct of functions lets tests hand the routine a double through the
// managed states; the program uses `make_update_client`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_config.h"
#include "platform/http.h"
#include "platform/result.h"

namespace platform {

inline constexpr const char UPDATE_PLATFORM[] = "linux-x86_64";
inline constexpr const char RELEASE_NAME[] = "zarvo-email";

// The trusted comment a release's signature must carry, exactly:
// "zarvo-email <version> linux-x86_64", with the manifest's version text.
// A release is signed with
//   minisign -S -s KEY -m ARCHIVE -t "zarvo-email 1.4.0 linux-x86_64"
std::string release_comment(std::string_view version);

struct Update {
  std::string version;  // as the manifest writes it
  std::string notes, pub_date;
  std::string url;        // the archive
  std::string signature;  // base64 of the minisign signature file
};

using Bytes = std::vector<uint8_t>;
// Called once per chunk, in order: its length, and the total when the
// response carried a valid Content-Length.
using UpdateChunk = std::function<void(uint64_t length, std::optional<uint64_t> total)>;
using UpdateFinish = std::function<void()>;

struct UpdateClient {
  // The newer version, or none when the manifest's is not newer.
  std::function<Result<std::optional<Update>>()> check;
  // The verified archive. The finish handler runs when the body has ended,
  // before the signature is checked.
  std::function<Result<Bytes>(const Update&, const UpdateChunk&, const UpdateFinish&)> download;
  std::function<Status(const Update&, Bytes)> install;
};

// What the program's client is made from.
struct UpdateSettings {
  std::string endpoint;    // the manifest's https address
  std::string public_key;  // the minisign public key file's text
  config::SemVer current;  // the application's own version
  std::filesystem::path install_dir;
  http::Trust trust;          // the twin's stand-in certificate, for its host
  http::StreamLimits limits;  // the archive's download
  uint64_t max_manifest = 1 << 20;
};

// The settings of the built-in configuration: its endpoint, its key (kept
// there as base64 of the key file), its version, the running installation
// folder and, in a twin build, the stand-in's certificate.
Result<UpdateSettings> update_settings(const config::BuiltinConfig& config);

// The program's client on libcurl, libsodium and libarchive.
UpdateClient make_update_client(UpdateSettings settings);

// The longest version text a manifest may give.
inline constexpr size_t MAX_VERSION_BYTES = 256;

// A manifest's text: the update when its version is newer than `current`,
// none when it is not, an error when it does not parse, its version text is
// longer than MAX_VERSION_BYTES or it has no entry for this platform.
Result<std::optional<Update>> parse_manifest(std::string_view text, const config::SemVer& current);

}  // namespace platform
