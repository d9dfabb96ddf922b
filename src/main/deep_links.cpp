#include "main/deep_links.h"

#include "helper/preview.h"
#include "helper/site.h"
#include "main/window.h"

namespace app {

namespace {

// The host of a URL whose scheme is not special (an opaque host), as
// written: after "scheme:" and "//", the authority runs to the first "/",
// "?" or "#"; the credentials end at its last "@", and the port starts at
// the first ":" outside brackets. Empty when there is no authority.
std::string_view written_host(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  bool bracket = false;
  size_t end = 0;
  for (; end < authority.size(); ++end) {
    if (authority[end] == '[') bracket = true;
    if (authority[end] == ']') bracket = false;
    if (authority[end] == ':' && !bracket) break;
  }
  return authority.substr(0, end);
}

// The fragment as the URL parser gives it: everything after the first "#",
// the escapes in it as they are, and each byte of the fragment
// percent-encode set written "%XX" ("the C0 control percent-encode set and
// U+0020 SPACE, U+0022 ("), U+003C (<), U+003E (>), and U+0060 (`)", the
// former being "C0 controls and all code points greater than U+007E (~)",
// so a character beyond ASCII goes as its UTF-8 bytes). None without "#".
std::optional<std::string> web_fragment(std::string_view text) {
  size_t hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text.substr(hash + 1)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> deep_link_target(const platform::Url& link) {
  // Host and fragment are read from the link's text by the URL standard:
  // GLib's parts have their escapes of unreserved characters decoded
  // ("sign%69n" is its "signin", "%7e" its "~"), while the web keeps both
  // as written.
  // A NUL byte ends the text where GLib reads it, and not where we do: the
  // two would act on different links.
  if (link.text().find('\0') != std::string::npos) return std::nullopt;
  const std::string text = helper::url_input(link.text());
  if (link.scheme() != "zarvo-email" || written_host(text) != "signin") return std::nullopt;
  // Path and query are not looked at.
  return helper::site() + "/signin?app#" + web_fragment(text).value_or("");
}

void open_link(const platform::ShellHandle& shell, const platform::Url& link) {
  auto target = deep_link_target(link);
  if (!target) return;
  auto window = shell.window(MAIN_WINDOW);
  if (!window) return;
  // Each failure is ignored and leaves the window as it was.
  if (auto url = platform::Url::parse(*target)) (void)window->view().navigate(*url);
  (void)window->unminimize();
  (void)window->set_focus();
}

void open_links(const platform::ShellHandle& shell, const std::string& payload) {
  auto json = platform::Json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return;
  std::vector<platform::Url> links;
  for (const auto& item : json) {
    if (!item.is_string()) return;
    // A NUL byte is no part of a link, even at an end, where the URL parser
    // would drop it along with the spaces and controls.
    const auto& text = item.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return;
    auto url = platform::Url::parse(text);
    if (!url) return;
    links.push_back(*url);
  }
  for (const auto& link : links) open_link(shell, link);
}

}  // namespace app
