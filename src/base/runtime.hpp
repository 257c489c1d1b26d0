// The asynchronous runtime: a pool of task workers (at least two), a blocking pool that grows
// when its jobs block, detached tasks, sleeps and time-outs.
//
// Tasks are C++20 coroutines (`rt::Task<T>`). A task that is spawned is never joined: it holds
// shared ownership of what it uses.
//
// g++ 12 destroys a lambda or a braced aggregate that is made inside a `co_await` expression
// twice. In a coroutine, bind such a value (or the awaitable made from it) to a local first:
//   auto job = rt::blocking([s] { return s->read(); });
//   auto r = co_await rt::timeout(kLimit, std::move(job));
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/function.hpp"

namespace velmorin::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

class Runtime {
 public:
  // `workers` below 2 is raised to 2: a worker blocked by a start must not stall the rest.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();  // stops the workers and joins them
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  std::size_t workers() const;

  // Runs `task` detached. An exception that escapes it is logged as "panic: {}".
  void spawn(Task<void> task);

  // The process's runtime, started on first use and never stopped.
  static Runtime& global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Jobs that may block for long (uploads, the credential store, the paste). The pool starts a
// new thread whenever no idle one can take a job, so a blocked job never delays another.
class BlockingPool {
 public:
  static BlockingPool& global();
  void submit(UniqueFunction<void()> job);
  // Threads now alive (tests).
  std::size_t threads() const;

  struct Impl;
  explicit BlockingPool(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Raised inside a task whose blocking job ended by an exception.
struct BlockingJobFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
template <class R>
using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
Task<R> await_job(Receiver<Carried<R>> rx) {
  auto r = co_await rx.recv();
  if (!r) throw BlockingJobFailed("a blocking job ended without a result");
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes with its result. The job starts at once, before
// the task is awaited. When the awaiting task gives up (a time-out), the job still runs to its
// end and owns what it captured.
//
// Not itself a coroutine: g++ 12 destroys a lambda passed by value to a coroutine twice.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = oneshot<detail::Carried<R>>();
  BlockingPool::global().submit([tx = std::move(tx), f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      tx.send(std::monostate{});
    } else {
      tx.send(f());
    }
  });
  return detail::await_job<R>(std::move(rx));
}

inline Task<void> sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {
// An operation's outcome, its exception included: `||` waits for the first branch that
// succeeds, so an operation that throws must not count as one that is still running. (A
// struct, not a variant: `||` flattens variants into its own.)
template <class T>
struct Outcome {
  std::optional<Carried<T>> value;
  std::exception_ptr failure;
};

template <class T>
Task<Outcome<T>> catching(Task<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// The operation's result when it ended first (its exception rethrown), or nothing when the
// limit passed first (the operation is then cancelled).
template <class T>
Task<std::optional<Carried<T>>> race(Duration limit, Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto caught = catching(std::move(op));
  auto r = co_await (std::move(caught) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  auto& outcome = std::get<0>(r);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(outcome.value);
}
}  // namespace detail

// The result of `op`, or nothing when `limit` passes first (`op` is then cancelled). An
// exception of `op` ends the wait at once and is rethrown.
template <class T>
Task<std::optional<T>> timeout(Duration limit, Task<T> op) {
  auto r = co_await detail::race(limit, std::move(op));
  if (!r) co_return std::nullopt;
  co_return std::optional<T>(std::move(*r));
}

// For an operation with no result: true when it finished within `limit`.
inline Task<bool> timeout(Duration limit, Task<void> op) {
  auto r = co_await detail::race(limit, std::move(op));
  co_return r.has_value();
}

// Runs `task` on `ex` and blocks the calling thread until it ends (start-up code, tests).
template <class T>
T block_on(Executor ex, Task<T> task) {
  auto [tx, rx] = oneshot<std::conditional_t<std::is_void_v<T>, std::monostate, T>>();
  std::exception_ptr failure;
  auto wrapper = [](Task<T> t, decltype(tx) out, std::exception_ptr* fail) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out.send(std::monostate{});
      } else {
        out.send(co_await std::move(t));
      }
    } catch (...) {
      *fail = std::current_exception();
    }
  };
  boost::asio::co_spawn(ex, wrapper(std::move(task), std::move(tx), &failure),
                        boost::asio::detached);
  auto r = rx.recv_blocking();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace velmorin::rt
