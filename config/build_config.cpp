#include "config/build_config.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "config/build_settings.h"

namespace config {

namespace {

template <class T>
T must(platform::Result<T> r) {
  if (!r) throw BrokenBuiltin(r.error().message);
  return std::move(r).value();
}

// The built-in window icon: a blue square with a white envelope, drawn once
// at start-up.
Icon default_icon() {
  Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      bool inside = x >= 6 && x <= 25 && y >= 9 && y <= 22;
      bool border = inside && (x == 6 || x == 25 || y == 9 || y == 22);
      // The flap: two lines from the top corners meeting in the middle.
      bool flap = inside && y <= 16 && (std::abs(y - 9 - (x - 6) * 7 / 10) == 0 ||
                                        std::abs(y - 9 - (25 - x) * 7 / 10) == 0);
      bool white = border || flap;
      uint8_t* px = &icon.rgba[(y * 32 + x) * 4];
      px[0] = white ? 0xff : 0x2b;
      px[1] = white ? 0xff : 0x5c;
      px[2] = white ? 0xff : 0xe6;
      px[3] = 0xff;
    }
  }
  return icon;
}

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

platform::Result<SemVer> SemVer::parse(std::string_view text) {
  auto fail = [&] { return platform::error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return fail();
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return fail();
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

std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) t += "-" + pre;
  if (!build.empty()) t += "+" + build;
  return t;
}

BuiltinTexts builtin_texts() {
  return BuiltinTexts{build::SERVICE_ORIGIN, build::UPDATE_ENDPOINT, build::UPDATE_PUBKEY, "0.1.32",
                      build::TRUSTED_CERT};
}

BuiltinConfig build_config() { return build_config_from(builtin_texts()); }

BuiltinConfig build_config_from(const BuiltinTexts& texts) {
  BuiltinConfig c;
  c.product_name = "Zarvo Email";
  c.version = std::string(texts.version);
  c.identifier = "email.zarvo.desktop";
  c.service_origin = std::string(texts.service_origin);
  c.front_end = must(platform::Url::parse(c.service_origin + "/signin"));
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.components = platform::Json::object();
  c.components["deep-link"] = {{"desktop", {{"schemes", {"zarvo-email"}}}}};
  c.components["updater"] = {{"endpoints", {std::string(texts.update_endpoint)}},
                             {"pubkey", std::string(texts.update_pubkey)}};
  c.package = PackageInfo{"Zarvo Email", must(SemVer::parse(texts.version)), "", "",
                          "zarvo-email"};
  c.access = must(build_access(c.front_end, c.service_origin));
  c.default_window_icon = default_icon();
  c.trusted_certificate = std::string(texts.trusted_certificate);
  return c;
}

std::string update_endpoint(const BuiltinConfig& config) {
  return config.components.at("updater").at("endpoints").at(0).get<std::string>();
}

std::string update_pubkey(const BuiltinConfig& config) {
  return config.components.at("updater").at("pubkey").get<std::string>();
}

}  // namespace config
