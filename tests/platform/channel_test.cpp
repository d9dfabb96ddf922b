/*
 * Tests the channel built by channel<T>(), a sender and receiver pair that delivers values in
 * order. Its receive results tell a value, a timeout and a disconnect apart. Copies of a sender
 * keep the channel open until the last one is gone, values already queued survive that, and a send
 * fails once the receiver is gone. The later tests run waits on a FakeClock: threads join through
 * participate and start_thread, and simulated time moves only when every participant waits, which
 * turns waits into exact time steps.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace platform;

TEST(Channel, delivers_in_order_and_tells_timeout_from_disconnect) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // A value already queued is returned at once, by a timed wait and by try_recv alike.
  EXPECT_EQ(*rx.recv_timeout(10ms).value, 1);
  EXPECT_EQ(*rx.try_recv().value, 2);
  // An empty channel with a live sender reads as timeout, not as disconnected.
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
  // The copy still holds the channel open, so an empty try_recv reports timeout.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
  copy.send(7);
  EXPECT_EQ(*rx.try_recv().value, 7);
  // Assigning a null sender releases the last real one, which closes the channel.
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
  // The sender is moved into the thread, so its end when the thread exits is what closes the
  // channel for the second wait.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
    std::this_thread::sleep_for(20ms);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*rx.recv_timeout(10s).value, 5);
  EXPECT_EQ(rx.recv_timeout(10s).status, RecvStatus::disconnected);
  // Both waits must end on events rather than by running out their 10 s limits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sender.join();
}

TEST(Channel, a_simulated_clock_turns_waits_into_time_steps) {
  FakeClock fake;
  Clock clock = fake.clock();
  auto [tx, rx] = channel<int>();
  Instant t0 = clock.now();
  // 72000 waits of 50 ms each make exactly one hour of simulated time: 72000 × 0.05 s = 3600 s.
  for (int i = 0; i < 72000; ++i)
    ASSERT_EQ(rx.recv_timeout(50ms, clock).status, RecvStatus::timeout);
  EXPECT_EQ(clock.now() - t0, std::chrono::hours(1));
  tx.send(3);
  EXPECT_EQ(*rx.recv_timeout(50ms, clock).value, 3);
  EXPECT_EQ(clock.now() - t0, std::chrono::hours(1));  // a ready value costs no time
}

TEST(Channel, a_wait_without_a_limit_waits_for_the_value) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(50ms);
    tx.send(9);
  });
  // Duration::max() acts as no limit: the wait ends only when the value is sent, about 50 ms
  // later.
  auto got = rx.recv_timeout(Duration::max());
  sender.join();
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value, 9);
}

// A thread under test waits on a simulated clock while a real thread is
// about to send: the value must never read as a time-out.
TEST(Channel, a_simulated_wait_does_not_run_out_while_a_participant_is_busy) {
  FakeClock fake;
  Clock clock = fake.clock();
  // The test thread joins as a participant, so simulated time cannot move while it is busy in real
  // time.
  auto me = participate(clock);
  auto [tx, rx] = channel<int>();
  Received<int> got{RecvStatus::timeout, std::nullopt};
  std::thread under_test = start_thread(
      clock, [&, rx = std::move(rx)]() mutable { got = rx.recv_timeout(50ms, clock); });
  std::this_thread::sleep_for(30ms);  // real time passes; simulated time may not
  tx.send(4);
  // The join runs inside idle, which marks this thread as waiting so simulated time is free to
  // move while it blocks.
  idle(clock, [&] { under_test.join(); });
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value, 4);
  EXPECT_EQ(fake.now(), clock.now());
  EXPECT_EQ(clock.now() - Instant{}, std::chrono::hours(1));
}

// The test drives a receiving thread through simulated time with its own
// sleeps and sends; what the receiver sees, and when, is always the same.
TEST(Channel, simulated_time_moves_when_every_participant_waits) {
  FakeClock fake;
  Clock clock = fake.clock();
  const Instant t0 = clock.now();
  auto me = participate(clock);
  auto [tx, rx] = channel<int>();
  std::vector<std::string> seen;
  std::thread receiver = start_thread(clock, [&, rx = std::move(rx)]() mutable {
    // The first wait has no limit, so the receiver waits for the first send; after that, each wait
    // times out after 5 s.
    Duration limit = Duration::max();
    for (;;) {
      auto got = rx.recv_timeout(limit, clock);
      limit = 5s;
      auto at = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0).count();
      // Relies on RecvStatus converting to 0, 1 and 2 in this order.
      const char* what[] = {"value", "timeout", "disconnected"};
      seen.push_back(std::string(what[static_cast<int>(got.status)]) +
                     (got.ok() ? " " + std::to_string(*got.value) : "") + " at " +
                     std::to_string(at));
      if (got.status == RecvStatus::disconnected) return;
    }
  });
  // Trace: the first value arrives at 3 s, the 5 s waits then time out at 8 and 13, and at 13 the
  // test sends 2 and drops the sender, so the value and then the disconnect are also seen at 13.
  clock.sleep(3s);
  tx.send(1);
  clock.sleep(10s);
  tx.send(2);
  { auto dropped = std::move(tx); }
  idle(clock, [&] { receiver.join(); });
  const std::vector<std::string> expected = {"value 1 at 3", "timeout at 8", "timeout at 13",
                                             "value 2 at 13", "disconnected at 13"};
  EXPECT_EQ(seen, expected);
}
