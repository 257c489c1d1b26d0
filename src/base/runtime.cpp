/*
 * Runs coroutine tasks on a fixed set of threads that share one io_context, and blocking jobs on a
 * second pool that grows on demand. The task workers sit in io.run(), held there by a work guard
 * until the destructor stops them. Blocking workers take jobs from one queue under a mutex; they
 * are detached, so each shares ownership of the pool's state.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace velmorin::rt {

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<Thread> threads;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0, so the floor comes after it: a request for 0 gives 8 on a
  // machine that reports 8, and a request for 1 gives 2.
  workers = std::max<std::size_t>(workers, 2);
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = start_thread({"velmorin-rt", 0}, [this] { impl_->io.run(); });
    if (!t) {
      log::error(log::kLib, "could not start a runtime worker: {}", t.error().chain());
      continue;
    }
    impl_->threads.push_back(t.take());
  }
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->io.stop();
  // The workers run inside impl_->io, so they are joined, and the posts in flight waited out,
  // before impl_ is destroyed.
  for (auto& t : impl_->threads) t.join();
  while (detail::posts_in_flight.load() > 0) std::this_thread::yield();
}

Executor Runtime::executor() { return impl_->io.get_executor(); }

std::size_t Runtime::workers() const { return impl_->threads.size(); }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kLib, "panic: {}", ex.what());
    } catch (...) {
      log::error(log::kLib, "panic: a task failed");
    }
  });
}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();  // never stopped: detached tasks may run until exit
  return *rt;
}

struct BlockingPool::Impl : std::enable_shared_from_this<BlockingPool::Impl> {
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<UniqueFunction<void()>> jobs;
  std::size_t idle = 0;
  std::size_t alive = 0;

  void work() {
    std::unique_lock lock(m);
    for (;;) {
      // A worker woken for a job counts as idle until it has the lock again, and its job stays in
      // `jobs` as long, so submit() compares matching numbers.
      ++idle;
      // The predicate is tested once more at the time-out, so a job queued at the last moment is
      // still taken.
      bool got = cv.wait_for(lock, kIdleLife, [&] { return !jobs.empty(); });
      --idle;
      if (!got) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        log::error(log::kLib, "panic: {}", e.what());
      } catch (...) {
        log::error(log::kLib, "panic: a blocking job failed");
      }
      job = {};  // what the job owned goes before the thread waits again
      lock.lock();
    }
    --alive;
  }
};

BlockingPool::BlockingPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BlockingPool& BlockingPool::global() {
  static BlockingPool* pool = new BlockingPool(std::make_shared<Impl>());
  return *pool;
}

void BlockingPool::submit(UniqueFunction<void()> job) {
  std::unique_lock lock(impl_->m);
  impl_->jobs.push_back(std::move(job));
  // With one idle worker, a first job gives 1 > 1, false, and wakes it; a second job before it
  // wakes gives 2 > 1 and starts a thread.
  if (impl_->jobs.size() > impl_->idle) {
    ++impl_->alive;
    auto t = spawn_thread("velmorin-block", [impl = impl_] { impl->work(); });
    if (!t) {
      --impl_->alive;
      log::error(log::kLib, "could not start a blocking worker: {}", t.error().chain());
    }
  }
  impl_->cv.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(impl_->m);
  return impl_->alive;
}

}  // namespace velmorin::rt
