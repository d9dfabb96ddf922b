// The program's entry point: assembles the shell in a fixed order and runs
// its event loop on this (the main) thread.

#include "main/commands.h"
#include "main/menu.h"
#include "main/setup.h"
#include "main/start.h"
#include "platform/app.h"
#include "platform/log.h"

int main() {
  // 1. The builder with the shell's defaults.
  platform::AppBuilder builder = platform::default_builder();

  // 2. The components, in this order.
  builder.components = {
      {platform::Component::update_client},
      {platform::Component::dialog_service},
      {platform::Component::system_opener},
      {platform::Component::notifier},
      {platform::Component::window_state_store,
       platform::WINDOW_STATE_SIZE | platform::WINDOW_STATE_POSITION |
           platform::WINDOW_STATE_MAXIMIZED},
  };

  // 3. The handlers, in this order.
  builder.setup = app::setup_app;
  builder.window_event = app::handle_window_event;
  builder.commands = app::dispatch_command;
  builder.menu_event = app::handle_menu_event;

  // 4. The configuration, on a thread with an 8 MiB stack.
  config::BuiltinConfig config = app::build_config_on_thread();

  // 5. The application.
  auto built = platform::build_app(std::move(builder), std::move(config));
  if (!built) platform::fatal("error while running Zarvo Email: " + built.error().message);

  // 6. The event loop; it does not return.
  platform::run_app(std::move(*built));
}
