#pragma once
// Building and running the application: the components registered in order,
// the program's four handlers, the configuration, then the event loop.
//
//   auto builder = platform::default_builder();
//   builder.component({platform::Component::dialog_service});
//   builder.setup = ...; builder.window_event = ...; ...
//   auto app = platform::build_app(std::move(builder), config);
//   platform::run_app(std::move(*app));  // does not return
//
// The shell calls `setup` once on the main thread when the loop is ready and
// before any other event; a setup error stops the application with the fatal
// error "Failed to setup app: {}". The other handlers run on the main thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/build_config.h"
#include "platform/bridge.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace platform {

enum class Component {
  update_client,
  dialog_service,
  system_opener,
  notifier,
  window_state_store,
};

// What the window-state component saves and restores.
inline constexpr uint32_t WINDOW_STATE_SIZE = 1;
inline constexpr uint32_t WINDOW_STATE_POSITION = 2;
inline constexpr uint32_t WINDOW_STATE_MAXIMIZED = 4;
inline constexpr uint32_t WINDOW_STATE_VISIBLE = 8;
inline constexpr uint32_t WINDOW_STATE_DECORATIONS = 16;
inline constexpr uint32_t WINDOW_STATE_FULLSCREEN = 32;
inline constexpr uint32_t WINDOW_STATE_ALL = 63;

// The window-state component's file in the application data directory.
inline constexpr const char WINDOW_STATE_FILE[] = ".window-state.json";

struct ComponentSpec {
  Component kind;
  uint32_t window_state_flags = WINDOW_STATE_ALL;  // window_state_store only
};

struct AppBuilder {
  std::vector<ComponentSpec> components;  // in registration order
  std::function<Status(const ShellHandle&)> setup;
  std::function<void(const ShellHandle&, const PageWindow&, WindowEvent&)> window_event;
  // The program's command dispatcher (see Bridge::dispatch).
  std::function<bool(Call&)> commands;
  std::function<void(const ShellHandle&, const std::string& id)> menu_event;
};

// A builder with the shell's defaults: no components, no handlers.
inline AppBuilder default_builder() { return AppBuilder{}; }

struct App {
  ShellHandle shell;
};

// Builds the application from the builder and the configuration.
Result<App> build_app(AppBuilder builder, config::BuiltinConfig config);  // backend
// Runs the event loop on the calling (main) thread until the application
// exits, then ends the process with the exit status.
[[noreturn]] void run_app(App app);  // backend

}  // namespace platform
