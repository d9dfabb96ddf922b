#include "main/deep_links.h"

#include "helper/site.h"
#include "main/window.h"

namespace app {

std::optional<std::string> deep_link_target(const platform::Url& link) {
  if (link.scheme() != "zarvo-email" || link.host() != "signin") return std::nullopt;
  // Path and query are not looked at; the fragment is kept as the parser
  // gives it, percent-encoded where needed.
  return helper::site() + "/signin?app#" + link.fragment().value_or("");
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
    auto url = platform::Url::parse(item.get<std::string>());
    if (!url) return;
    links.push_back(*url);
  }
  for (const auto& link : links) open_link(shell, link);
}

}  // namespace app
