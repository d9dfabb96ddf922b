// End-to-end: the bridge decides each call for the view that sent it. The
// shell with the program's dispatcher opens two windows on the same page
// of the service's origin, "main" and "second"; the page in each reports
// what its calls got (the stand-in records it). Runs until it is ended.
//
//   second_window

#include "helper/site.h"
#include "main/commands.h"
#include "platform/app.h"
#include "platform/log.h"

int main() {
  platform::AppBuilder builder = platform::default_builder();
  builder.components = {{platform::Component::system_opener}, {platform::Component::notifier}};
  builder.commands = app::dispatch_command;
  builder.setup = [](const platform::ShellHandle& shell) -> platform::Status {
    for (const char* label : {"main", "second"}) {
      platform::WindowSpec spec;
      spec.label = label;
      auto url = platform::Url::parse(helper::site() + "/attack/second?w=" + label);
      if (!url) return url.error();
      spec.url = *url;
      spec.title = std::string("window ") + label;
      auto window = shell.build_window(std::move(spec));
      if (!window) return window.error();
    }
    return {};
  };
  auto app = platform::build_app(std::move(builder), config::build_config());
  if (!app) platform::fatal(app.error().message);
  platform::run_app(std::move(*app));
}
