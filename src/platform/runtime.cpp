#include "platform/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace platform {

namespace {

// A pool that starts a thread whenever a job arrives and no worker is idle,
// and lets a worker go after it has been idle for a while.
class ElasticPool {
 public:
  explicit ElasticPool(size_t max_threads) : max_threads_(max_threads) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > jobs_.size() - 1) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    if (threads_ < max_threads_) {
      ++threads_;
      ++idle_;  // the new worker counts as idle until it takes a job
      lock.unlock();
      // A worker that cannot be started would leave the counts raised and
      // the job stranded; like every thread of the program, that is fatal.
      spawn_thread([this] { work(); });
      return;
    }
    // At the cap: the job waits for the next free worker.
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ready_.wait_for(lock, std::chrono::seconds(5), [&] { return !jobs_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      job();
      job = nullptr;  // destroy captures before counting as idle
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  const size_t max_threads_;
};

// Both pools live for the whole process (workers are detached).
ElasticPool& task_pool() {
  static auto* pool = new ElasticPool(256);
  return *pool;
}
ElasticPool& blocking_pool() {
  static auto* pool = new ElasticPool(512);
  return *pool;
}

}  // namespace

namespace detail {

void submit_task(std::function<void()> job) {
  task_pool().submit(std::move(job));
}
void submit_blocking(std::function<void()> job) {
  blocking_pool().submit(std::move(job));
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task failed: ") + ex.what();
  } catch (...) {
    return "task failed";
  }
}

}  // namespace detail

namespace tasks {

// A failure under a lock never gets here: Locked ends the process first
// (locked.h), so what is logged here left no shared state half-updated.
void spawn(std::function<void()> task) {
  detail::submit_task([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      log_line("runtime", detail::describe(std::current_exception()));
    }
  });
}

}  // namespace tasks

}  // namespace platform
