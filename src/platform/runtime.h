#pragma once
// The task runtime of the program.
//
// - `tasks::spawn` runs an asynchronous command or the on-demand update check
//   as a detached task.
// - `tasks::block_on` runs a task to completion on the calling plain thread
//   (the hourly update thread).
// - `blocking::run` runs a blocking closure (a join, a 20-s wait, a probe, a
//   helper request) on the blocking workers and waits for its result. A
//   closure that throws becomes an error (the shell error) whose text a
//   command hands to the page.
//
// Tasks wait by blocking their worker thread, so both pools grow on demand:
// a task never waits behind another one that is blocked. 32 commands that
// each block for a second finish together after about a second. Idle
// workers leave after a few seconds.

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/log.h"
#include "platform/result.h"

namespace platform {

namespace detail {
// Queues `job` on one of the two elastic pools.
void submit_task(std::function<void()> job);
void submit_blocking(std::function<void()> job);
std::string describe(std::exception_ptr e);
}  // namespace detail

// Starts `body` on a plain detached thread (unnamed, default stack size), as
// the long-lived threads of the program are. A thread that cannot be started
// is the fatal error "failed to spawn thread".
template <class F>
void spawn_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

namespace tasks {

// Starts `task` detached. An exception that escapes it is written to standard
// error and otherwise ignored, like a panicking detached task. A failure
// inside a `Locked` step never escapes: it ends the process (locked.h).
void spawn(std::function<void()> task);

template <class F>
auto block_on(F&& task) -> std::invoke_result_t<F> {
  return std::forward<F>(task)();
}

}  // namespace tasks

namespace blocking {

// Runs `work` on a blocking worker and waits for it. The value, or an error
// whose message describes what `work` threw.
template <class F, class R = std::invoke_result_t<F>>
auto run(F work) -> std::conditional_t<std::is_void_v<R>, Result<void>, Result<R>> {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  detail::submit_blocking([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<R>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (...) {
    return error(detail::describe(std::current_exception()));
  }
}

}  // namespace blocking

}  // namespace platform
