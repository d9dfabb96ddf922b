#pragma once
// Start-up of the application: the steps of `main` before the shell runs.

#include <functional>

#include "config/build_config.h"

namespace app {

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
// When the thread cannot be started the process stops with the fatal error
// "unable to create thread with 8MiB stack"; when `build` fails on it, one
// line goes to standard error and the process exits with status 101.
config::BuiltinConfig build_config_on_thread(
    const std::function<config::BuiltinConfig()>& build = config::build_config);

}  // namespace app
