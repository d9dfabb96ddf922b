#pragma once
// The application's whole configuration, fixed at build time. `build_config`
// makes it once, on the configuration thread that `main` starts and joins;
// afterwards it is read-only and needs no lock.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/url.h"

namespace config {

// A semantic version (semver.org 2.0.0). `==` compares every field;
// `<=>` is the standard's precedence (its section 11): the numbers in turn,
// a pre-release below the plain release, pre-release identifiers compared
// one by one (numeric ones as numbers and below alphanumeric ones, a shorter
// list below a longer one that starts with it), build metadata ignored.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;  // empty when absent

  static platform::Result<SemVer> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;      // the empty text
  std::string description;  // the empty text
  std::string package_name;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct BuiltinConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  platform::Url front_end;
  std::string service_origin;      // "https://" and the host; no port, path or slash
  std::vector<std::string> icons;  // bundle icon files, relative to config/
  Icon default_window_icon;        // 32 x 32, fully opaque
  platform::Json components;       // component name -> its settings
  PackageInfo package;
  CommandAccess access;
  std::string trusted_certificate;  // PEM file trusted for the origin; empty in production
};

// The record. A built-in text that does not parse (a URL, the version, a
// pattern of the access table) throws BrokenBuiltin: the configuration
// thread then ends without a record and `main` stops the process.
BuiltinConfig build_config();

struct BrokenBuiltin : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Inputs of build_config, so that tests can build records from other texts.
struct BuiltinTexts {
  std::string_view service_origin;
  std::string_view update_endpoint;
  std::string_view update_pubkey;
  std::string_view version;
  std::string_view trusted_certificate;
};
BuiltinTexts builtin_texts();
BuiltinConfig build_config_from(const BuiltinTexts& texts);

// The update settings of the record's "updater" component entry.
std::string update_endpoint(const BuiltinConfig& config);
std::string update_pubkey(const BuiltinConfig& config);

}  // namespace config
