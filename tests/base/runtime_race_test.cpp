/*
 * Drives the runtime with real threads: channels and one-shots, awaited receives, time-outs, the
 * blocking pool, spawned tasks and thread names. Most runtime tests build a Runtime, run a
 * coroutine on its executor through block_on, and read the outcome from the value it returns or
 * from a channel end kept on the test thread. Races are settled by holding one side on a flag or a
 * second channel.
 */
#include "base/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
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
  // The channel ends when the last sender goes, not the first. Both items outlive the senders that
  // sent them and are read in order before the empty optional that marks the end.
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
  // The loop tests whether an item came, not its value, so it stops when the channel ends. That
  // happens because the producer's closure owns the sender and is destroyed when its thread
  // finishes, before the join. The sum is 1000 * 1001 / 2 = 500500.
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
  // Two optionals are nested: an empty outer one means the time ran out, an empty inner one that
  // the channel ended without a value.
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
    BlockingPool::global().submit([release, tx = done_tx] {
      while (!*release) std::this_thread::sleep_for(1ms);
      tx.send(1);
    });
  { auto gone = std::move(done_tx); }
  auto quick = []() -> Task<int> {
    auto job = blocking([] { return 42; });
    co_return co_await std::move(job);
  };
  // The flag is still false here, so both earlier jobs are occupying their threads. A pool that
  // queued the third behind them would hang on this line.
  EXPECT_EQ(block_on(runtime.executor(), quick()), 42);
  *release = true;
  EXPECT_EQ(done_rx.recv_blocking(), 1);
  EXPECT_EQ(done_rx.recv_blocking(), 1);
}

TEST(Runtime, TimedOutBlockingJobKeepsRunning) {
  Runtime runtime(2);
  // The job is held until the wait has given up, so the time-out wins however slow the
  // machine is.
  auto [go_tx, go_rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  auto slow = [](Receiver<int>& go, OneshotSender<int>& done) -> Task<bool> {
    // Both channel ends move into the job, so they live as long as the job does and not as long as
    // the wait. The later send on go_tx can then still wake it, and its answer on done_rx proves
    // that it ran to the end.
    auto job = blocking([go = std::move(go), done = std::move(done)]() mutable {
      (void)go.recv_blocking();
      done.send(1);
      return 1;
    });
    auto r = co_await timeout(10ms, std::move(job));
    co_return r.has_value();
  };
  EXPECT_FALSE(block_on(runtime.executor(), slow(go_rx, done_tx)));
  go_tx.send(1);
  EXPECT_EQ(done_rx.recv_blocking(), 1);
}

// An operation that fails ends the wait at once, whatever the limit, and its exception
// reaches the caller; it is not taken for one that did not answer.
TEST(Runtime, TimeoutEndsAtOnceWhenTheOperationThrows) {
  Runtime runtime(2);
  struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto with_result = []() -> Task<std::string> {
    // The lambda captures nothing on purpose: its closure dies at the end of this statement, while
    // the coroutine still has to resume after the sleep.
    auto op = []() -> Task<int> {
      co_await sleep(1ms);
      throw Broken("broken");
    }();
    try {
      auto r = co_await timeout(5s, std::move(op));
      co_return r ? "a result" : "timed out";
    } catch (const Broken& e) {
      co_return e.what();
    }
  };
  auto without_result = []() -> Task<std::string> {
    auto op = []() -> Task<void> {
      co_await sleep(1ms);
      throw Broken("broken too");
    }();
    try {
      bool done = co_await timeout(5s, std::move(op));
      co_return done ? "done" : "timed out";
    } catch (const Broken& e) {
      co_return e.what();
    }
  };
  auto blocking_job = []() -> Task<std::string> {
    auto job = blocking([]() -> int { throw Broken("job broke"); });
    try {
      auto r = co_await timeout(5s, std::move(job));
      co_return r ? "a result" : "timed out";
    } catch (const BlockingJobFailed&) {
      // What a blocking job throws reaches the waiter as BlockingJobFailed, not as the job's own
      // exception type.
      co_return "job failed";
    }
  };
  EXPECT_EQ(block_on(runtime.executor(), with_result()), "broken");
  EXPECT_EQ(block_on(runtime.executor(), without_result()), "broken too");
  EXPECT_EQ(block_on(runtime.executor(), blocking_job()), "job failed");
}

TEST(Runtime, AtLeastTwoWorkersAndSpawnedTasksRun) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.workers(), 2u);
  auto [tx, rx] = oneshot<int>();
  // The sender is a parameter, so it lives in the coroutine frame; a capture would die with the
  // temporary lambda.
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
