/*
 * Builds the built-in configuration on a thread of its own with an 8 MiB stack, whatever stack the
 * caller has, and waits for it. An exception in the build is caught on that thread, and the
 * process then exits with status 101 after one log line.
 */
#include "main/start.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/log.h"

namespace app {

namespace {

constexpr size_t CONFIG_STACK_BYTES = 8 * 1024 * 1024;

struct ConfigJob {
  const std::function<config::BuiltinConfig()>* build;
  std::optional<config::BuiltinConfig> config;
  std::string failure;
};

// Every exception is caught here because one escaping a thread's start routine would terminate the
// process; its text is kept for the log line.
void* run_config_job(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  pthread_setname_np(pthread_self(), "create-config");
  try {
    job->config = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

config::BuiltinConfig build_config_on_thread(
    const std::function<config::BuiltinConfig()>& build) {
  // The job lives on this frame; the join below keeps it alive until the thread has finished
  // writing to it.
  ConfigJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONFIG_STACK_BYTES) != 0 ||
      pthread_create(&thread, &attr, run_config_job, &job) != 0) {
    platform::fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.config) {
    platform::log_line("app", "the generated configuration failed during creation: " + job.failure);
    // `_Exit` ends the process at once, without running exit handlers or flushing standard I/O.
    std::_Exit(101);
  }
  return std::move(*job.config);
}

}  // namespace app
