#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "platform/channel.h"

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
