// The program's entry point.

#include "main/start.h"
#include "platform/log.h"

int main() {
  config::BuiltinConfig config = app::build_config_on_thread();
  // The desktop shell (window, page scripts, command bridge) is assembled
  // here once its GTK backend exists; until then the program stops after
  // checking its built-in configuration.
  platform::log_line("app", config.product_name + " " + config.version +
                                ": configuration built; the desktop shell is not part of this build yet");
  return 0;
}
