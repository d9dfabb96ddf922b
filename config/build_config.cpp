/*
 * Builds the configuration record that is fixed at build time, and provides semantic-version
 * parsing and ordering for it. build_config_from copies the built-in texts into the record and
 * parses the front-end URL, the version and the access table through must, which turns any parse
 * failure into a BrokenBuiltin exception. It also draws the window icon pixel by pixel.
 * SemVer::parse peels off build metadata, then the pre-release, then the three numbers. The
 * ordering compares those numbers first, then the pre-release identifiers one at a time.
 */
#include "config/build_config.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "config/build_settings.h"
#include "config/version.h"

namespace config {

namespace {

// Unwraps a result or throws, so building stops at the first built-in text that does not parse
// instead of carrying an error value on.
template <class T>
T must(platform::Result<T> r) {
  if (!r) throw BrokenBuiltin(r.error().message);
  return std::move(r).value();
}

// The built-in window icon: a blue square with a white envelope, drawn once
// at start-up.
Icon default_icon() {
  // Four bytes per pixel (red, green, blue, alpha) in row-major order, so pixel (x, y) starts at
  // byte (y * 32 + x) * 4.
  Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The envelope covers columns 6 to 25 and rows 9 to 22; its one-pixel edge is white.
      bool inside = x >= 6 && x <= 25 && y >= 9 && y <= 22;
      bool border = inside && (x == 6 || x == 25 || y == 9 || y == 22);
      // The flap: two lines from the top corners meeting in the middle.
      bool flap =
          inside && y <= 16 &&
          (std::abs(y - 9 - (x - 6) * 7 / 10) == 0 || std::abs(y - 9 - (25 - x) * 7 / 10) == 0);
      // Each flap line drops 7 rows per 10 columns with truncating division. At x = 16 the left
      // line gives row 9 + 10 * 7 / 10 = 16, and at x = 15 the right line gives 16 too, the last
      // row the flap allows.
      bool white = border || flap;
      uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
      px[0] = white ? 0xff : 0x2b;
      px[1] = white ? 0xff : 0x5c;
      px[2] = white ? 0xff : 0xe6;
      // Alpha is always 0xff, so every pixel, blue or white, is fully opaque.
      px[3] = 0xff;
    }
  }
  return icon;
}

// Rejects empty text and leading zeros such as "01", and requires from_chars to consume every
// character. A value beyond uint64_t sets ec and fails rather than wrapping.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Empty text does not count as numeric.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release a
// numeric identifier has no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // When no dot follows, the length is npos, which takes the rest of the text.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty piece rejects leading, trailing or doubled dots, e.g. "1..2" or "rc.".
    if (id.empty()) return false;
    for (char c : id) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Only pre-release identifiers forbid leading zeros; build metadata such as "001" is accepted.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// One pre-release identifier against another. Numeric identifiers have no
// leading zeros, so the longer one is the larger and equal lengths compare
// by their digits; no number is ever converted, so none can overflow.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Example: "10" against "9" has lengths 2 and 1, so "10" ranks higher without any conversion.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any alphanumeric one, e.g. "1" below "alpha".
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  // Alphanumeric identifiers compare in ASCII order.
  return a.compare(b) <=> 0;
}

}  // namespace

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() && b.pre.empty()) return std::weak_ordering::equivalent;
  // The plain release ranks higher, e.g. 1.0.0 above 1.0.0-rc.1.
  if (a.pre.empty()) return std::weak_ordering::greater;
  if (b.pre.empty()) return std::weak_ordering::less;
  std::string_view pa = a.pre, pb = b.pre;
  for (;;) {
    // For the last identifier find returns npos, and substr(0, npos) takes all of what is left.
    size_t da = pa.find('.'), db = pb.find('.');
    if (auto c = compare_identifier(pa.substr(0, da), pb.substr(0, db)); c != 0) return c;
    bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // If one list ends while all identifiers so far were equal, the longer list ranks higher:
    // "alpha" below "alpha.1".
    if (!more_a || !more_b) {
      if (more_a == more_b) return std::weak_ordering::equivalent;
      return more_a ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

// Cuts '+' first, so a '-' inside build metadata is never read as a pre-release; the first
// remaining '-' then starts the pre-release. Example: "1.2.3-rc.1+b.5" gives build "b.5", pre
// "rc.1", then 1, 2 and 3.
platform::Result<SemVer> SemVer::parse(std::string_view text) {
  auto fail = [&] { return platform::error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail();
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail();
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.'), d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return fail();
  return v;
}

// Because leading zeros and empty pre-release or build parts are refused, text() of a parsed
// version reproduces its input.
std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) t += "-" + pre;
  if (!build.empty()) t += "+" + build;
  return t;
}

BuiltinTexts builtin_texts() {
  return BuiltinTexts{build::SERVICE_ORIGIN, build::UPDATE_ENDPOINT, build::UPDATE_PUBKEY,
                      build::version(), build::TRUSTED_CERT};
}

BuiltinConfig build_config() {
  return build_config_from(builtin_texts());
}

// Every text is copied into std::string, so the record does not depend on how long the views live.
BuiltinConfig build_config_from(const BuiltinTexts& texts) {
  BuiltinConfig c;
  c.product_name = "Zarvo Email";
  c.version = std::string(texts.version);
  c.identifier = "email.zarvo.desktop";
  c.service_origin = std::string(texts.service_origin);
  // The front end is the sign-in page on the service origin; origin_of treats pages sharing its
  // origin as local.
  c.front_end = must(platform::Url::parse(c.service_origin + "/signin"));
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.components = platform::Json::object();
  c.components["deep-link"] = {{"desktop", {{"schemes", {"zarvo-email"}}}}};
  c.components["updater"] = {{"endpoints", {std::string(texts.update_endpoint)}},
                             {"pubkey", std::string(texts.update_pubkey)}};
  // The version text is kept as given in version and parsed into package; a text that does not
  // parse throws here.
  c.package = PackageInfo{"Zarvo Email", must(SemVer::parse(texts.version)), "", "", "zarvo-email"};
  // A service origin without "://" makes the service pattern fail to compile, and must then throws
  // BrokenBuiltin.
  c.access = must(build_access(c.front_end, c.service_origin));
  c.default_window_icon = default_icon();
  c.trusted_certificate = std::string(texts.trusted_certificate);
  return c;
}

// Reads the first entry of the endpoints list, which build_config_from writes with exactly one
// endpoint.
std::string update_endpoint(const BuiltinConfig& config) {
  return config.components.at("updater").at("endpoints").at(0).get<std::string>();
}

std::string update_pubkey(const BuiltinConfig& config) {
  return config.components.at("updater").at("pubkey").get<std::string>();
}

}  // namespace config
