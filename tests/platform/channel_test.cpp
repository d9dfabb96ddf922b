#include "platform/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(Channel, delivers_in_order_and_tells_timeout_from_disconnect) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(*rx.recv_timeout(10ms).value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::timeout);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::disconnected);
  EXPECT_EQ(rx.recv().status, RecvStatus::disconnected);
}

TEST(Channel, queued_values_outlive_the_last_sender) {
  auto [tx, rx] = channel<std::string>();
  tx.send("left behind");
  { auto dropped = std::move(tx); }
  auto got = rx.recv_timeout(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "left behind");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::disconnected);
}

TEST(Channel, copies_of_a_sender_keep_the_channel_open) {
  auto [tx, rx] = channel<int>();
  auto copy = tx;
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
  copy.send(7);
  EXPECT_EQ(*rx.try_recv().value, 7);
  copy = Sender<int>(nullptr);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::disconnected);
}

TEST(Channel, send_fails_once_the_receiver_is_gone) {
  auto [tx, rx] = channel<int>();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, a_waiting_receiver_wakes_on_send_and_on_last_sender_leaving) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
    std::this_thread::sleep_for(20ms);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*rx.recv_timeout(10s).value, 5);
  EXPECT_EQ(rx.recv_timeout(10s).status, RecvStatus::disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sender.join();
}

TEST(Channel, a_simulated_clock_turns_waits_into_time_steps) {
  FakeClock fake;
  Clock clock = fake.clock();
  auto [tx, rx] = channel<int>();
  Instant t0 = clock.now();
  for (int i = 0; i < 72000; ++i) ASSERT_EQ(rx.recv_timeout(50ms, clock).status, RecvStatus::timeout);
  EXPECT_EQ(clock.now() - t0, std::chrono::hours(1));
  tx.send(3);
  EXPECT_EQ(*rx.recv_timeout(50ms, clock).value, 3);
  EXPECT_EQ(clock.now() - t0, std::chrono::hours(1));  // a ready value costs no time
}
