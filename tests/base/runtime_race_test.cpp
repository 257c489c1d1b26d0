#include "base/runtime.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.hpp"

namespace velmorin::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DroppedSenderCompletesReceiver) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);

  auto [utx, urx] = channel<int>();
  auto copy = utx;
  EXPECT_TRUE(utx.send(1));
  { auto gone = std::move(utx); }
  EXPECT_TRUE(copy.send(2));
  { auto gone = std::move(copy); }
  EXPECT_EQ(urx.recv_blocking(), 1);
  EXPECT_EQ(urx.recv_blocking(), 2);
  EXPECT_EQ(urx.recv_blocking(), std::nullopt);
}

TEST(Channel, SendToDroppedReceiverFails) {
  auto [tx, rx] = channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.open());
}

TEST(Channel, TasksAwaitItemsFromThreads) {
  Runtime runtime(2);
  auto [tx, rx] = channel<int>();
  auto sum_task = [](Receiver<int> r) -> Task<int> {
    int sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  };
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  EXPECT_EQ(block_on(runtime.executor(), sum_task(std::move(rx))), 500500);
  producer.join();
}

TEST(Runtime, TimeoutCancelsAWaitingReceive) {
  Runtime runtime(2);
  auto [tx, rx] = oneshot<int>();
  auto waiter = [](Receiver<int>& r) -> Task<std::optional<std::optional<int>>> {
    co_return co_await timeout(20ms, r.recv());
  };
  auto r = block_on(runtime.executor(), waiter(rx));
  EXPECT_FALSE(r.has_value());
  // The channel still works after the cancelled wait.
  tx.send(5);
  auto again = block_on(runtime.executor(), waiter(rx));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, 5);
}

TEST(Runtime, BlockingJobsDoNotWaitBehindBlockedOnes) {
  Runtime runtime(2);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto [done_tx, done_rx] = channel<int>();
  // Two jobs that block until told: a third must still run at once.
  for (int i = 0; i < 2; ++i)
    BlockingPool::global().submit([release, done_tx] {
      while (!*release) std::this_thread::sleep_for(1ms);
      done_tx.send(1);
    });
  { auto gone = std::move(done_tx); }
  auto quick = []() -> Task<int> {
    auto job = blocking([] { return 42; });
    co_return co_await std::move(job);
  };
  EXPECT_EQ(block_on(runtime.executor(), quick()), 42);
  *release = true;
  EXPECT_EQ(done_rx.recv_blocking(), 1);
  EXPECT_EQ(done_rx.recv_blocking(), 1);
}

TEST(Runtime, TimedOutBlockingJobKeepsRunning) {
  Runtime runtime(2);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto slow = [done]() -> Task<bool> {
    auto job = blocking([done] {
      std::this_thread::sleep_for(50ms);
      *done = true;
      return 1;
    });
    auto r = co_await timeout(10ms, std::move(job));
    co_return r.has_value();
  };
  EXPECT_FALSE(block_on(runtime.executor(), slow()));
  for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*done);
}

TEST(Runtime, AtLeastTwoWorkersAndSpawnedTasksRun) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.workers(), 2u);
  auto [tx, rx] = oneshot<int>();
  runtime.spawn([](OneshotSender<int> out) -> Task<void> {
    co_await sleep(1ms);
    out.send(9);
  }(std::move(tx)));
  EXPECT_EQ(rx.recv_blocking_for(5s), 9);
}

TEST(Thread, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(os_thread_name("velmorin-warm-reaper"), "velmorin-warm-r");
  auto [tx, rx] = oneshot<std::string>();
  auto t = start_thread({"velmorin-warm-reaper", 8 << 20},
                        [tx = std::move(tx)]() mutable { tx.send(current_thread_name()); });
  ASSERT_TRUE(t);
  EXPECT_EQ(rx.recv_blocking(), "velmorin-warm-r");
  t->join();
}

}  // namespace
}  // namespace velmorin::rt
