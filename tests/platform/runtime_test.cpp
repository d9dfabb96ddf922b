#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "platform/channel.h"
#include "platform/locked.h"

using namespace platform;
using namespace std::chrono_literals;

// 32 asynchronous commands that each wait a second on the blocking workers
// must not queue behind each other.
TEST(Runtime, blocked_tasks_do_not_starve_each_other) {
  constexpr int N = 32;
  auto [tx, rx] = channel<int>();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < N; ++i) {
    tasks::spawn([i, tx] {
      auto r = blocking::run([] {
        std::this_thread::sleep_for(1s);
        return 1;
      });
      tx.send(r.ok() ? i : -1);
    });
  }
  int done = 0;
  while (done < N) {
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.ok());
    ASSERT_GE(*got.value, 0);
    ++done;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 2500ms) << "tasks ran one after another";
}

TEST(Runtime, a_failed_blocking_closure_becomes_an_error_text) {
  auto r = blocking::run([]() -> int { throw std::runtime_error("joined a broken thread"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "task failed: joined a broken thread");
  auto v = blocking::run([] {});
  EXPECT_TRUE(v.ok());
}

TEST(Runtime, a_throwing_detached_task_does_not_take_the_process_down) {
  std::atomic<bool> later{false};
  std::latch done(1);
  tasks::spawn([] { throw std::runtime_error("boom"); });
  tasks::spawn([&] {
    later = true;
    done.count_down();
  });
  done.wait();
  EXPECT_TRUE(later);
}

TEST(Runtime, block_on_runs_the_task_on_the_calling_thread) {
  auto caller = std::this_thread::get_id();
  EXPECT_EQ(tasks::block_on([&] { return std::this_thread::get_id(); }), caller);
}

namespace {

// One task fails half-way through a transfer under the lock; another reads
// the total afterwards. Exits 0 when the total is whole, 1 when the reader
// saw half-updated state.
void transfer_fails_under_the_lock() {
  Locked<std::pair<int, int>> balance{{10, 0}};
  auto [tx, rx] = channel<int>();
  tasks::spawn([&] {
    balance.with([](std::pair<int, int>& b) {
      b.first -= 5;
      throw std::runtime_error("transfer interrupted");
    });
  });
  tasks::spawn([&, tx = tx] {
    std::this_thread::sleep_for(200ms);
    tx.send(balance.with([](const std::pair<int, int>& b) { return b.first + b.second; }));
  });
  auto got = rx.recv_timeout(10s);
  std::exit(got.ok() && *got.value == 10 ? 0 : 1);
}

void start_a_task_without_room_for_threads() {
  // Every new thread now asks for more stack than the machine can map.
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, size_t{1} << 46);
  pthread_setattr_default_np(&huge);
  tasks::spawn([] {});
  std::exit(0);
}

}  // namespace

// A step that fails under a lock must not leave half-updated state for the
// next holder: the process ends with the fatal status instead.
TEST(RuntimeDeathTest, a_failure_under_a_lock_ends_the_process_with_101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(transfer_fails_under_the_lock(), ::testing::ExitedWithCode(101),
              "failure while holding a lock");
}

TEST(RuntimeDeathTest, a_worker_that_cannot_be_started_is_fatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_task_without_room_for_threads(), ::testing::ExitedWithCode(101),
              "failed to spawn thread");
}
