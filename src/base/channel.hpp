// One-shot and unbounded channels for tasks and threads alike. Every receive can be awaited by
// a task or waited for by a thread. Dropping every sender completes the receiver with nothing;
// dropping the receiver makes `send` give false.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmorin::rt {

namespace detail {

// How many threads are inside a post that wakes a task. A sender's post may still be signalling
// a runtime's workers after the task it woke has ended, so a runtime is taken apart only once
// this is back to zero.
inline std::atomic<int> posts_in_flight{0};

template <class T>
struct ChannelState {
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::optional<Waiter> waiter;

  // Completions always run through the waiting task's executor, never inside `send`.
  static void complete(Waiter w, std::optional<T> v) {
    posts_in_flight.fetch_add(1);
    {
      Waiter held = std::move(w);
      auto ex = std::move(held.executor);
      boost::asio::post(ex, [h = std::move(held.handler), v = std::move(v)]() mutable {
        std::move(h)(std::move(v));
      });
    }
    posts_in_flight.fetch_sub(1);
  }

  // Called with `m` held; hands the next item (or the end) to a waiting task.
  void wake(std::unique_lock<std::mutex>& lock) {
    cv.notify_all();
    if (!waiter || (items.empty() && senders > 0)) return;
    Waiter h = std::move(*waiter);
    waiter.reset();
    std::optional<T> v;
    if (!items.empty()) {
      v.emplace(std::move(items.front()));
      items.pop_front();
    }
    lock.unlock();
    complete(std::move(h), std::move(v));
  }

  bool push(T v) {
    std::unique_lock lock(m);
    if (receiver_gone) return false;
    items.push_back(std::move(v));
    wake(lock);
    return true;
  }

  void drop_sender() {
    std::unique_lock lock(m);
    if (--senders == 0) wake(lock);
  }

  std::optional<T> try_pop_locked() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    return v;
  }
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // The next item, or nothing when every sender is gone and nothing is left. A task that is
  // cancelled while waiting (for example by a time-out) completes with nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::optional<T>)>(
        [s](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(s->m);
          typename detail::ChannelState<T>::Waiter w{std::move(handler), std::move(ex)};
          if (auto v = s->try_pop_locked(); v || s->senders == 0) {
            lock.unlock();
            detail::ChannelState<T>::complete(std::move(w), std::move(v));
            return;
          }
          s->waiter.emplace(std::move(w));
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<detail::ChannelState<T>>(s)](auto) {
              auto st = w.lock();
              if (!st) return;
              std::unique_lock l(st->m);
              if (!st->waiter) return;
              auto h = std::move(*st->waiter);
              st->waiter.reset();
              l.unlock();
              detail::ChannelState<T>::complete(std::move(h), std::nullopt);
            });
          }
        },
        boost::asio::use_awaitable);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->m);
    return s_->try_pop_locked();
  }

  // Blocks the calling thread until an item comes or every sender is gone.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return s_->try_pop_locked();
  }

  // As recv_blocking, giving nothing also when `limit` passes first.
  template <class Rep, class Period>
  std::optional<T> recv_blocking_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(s_->m);
    s_->cv.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    return s_->try_pop_locked();
  }

  // Every sender is gone (items may still be waiting).
  bool senders_gone() const {
    std::lock_guard lock(s_->m);
    return s_->senders == 0;
  }

 private:
  void close() {
    if (!s_) return;
    auto s = std::move(s_);  // the state may die with this reference: unlock before it goes
    std::deque<T> dropped;
    {
      std::lock_guard lock(s->m);
      s->receiver_gone = true;
      dropped.swap(s->items);
    }
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Copyable; the channel ends when the last copy goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    token_ = std::shared_ptr<void>(nullptr, [s = s_](void*) { s->drop_sender(); });
  }
  explicit operator bool() const { return s_ != nullptr; }
  bool send(T v) const { return s_ && s_->push(std::move(v)); }
  // Whether the receiver is still there.
  bool open() const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    return !s_->receiver_gone;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
  std::shared_ptr<void> token_;
};

// Sends at most one value; dropping it unsent completes the receiver with nothing.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  explicit operator bool() const { return s_ != nullptr; }
  bool send(T v) {
    if (!s_) return false;
    bool delivered = s_->push(std::move(v));
    drop();
    return delivered;
  }

 private:
  void drop() {
    if (s_) s_->drop_sender();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->senders = 1;
  Sender<T> tx(s);
  return {std::move(tx), Receiver<T>(s)};
}

template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->senders = 1;
  return {OneshotSender<T>(s), Receiver<T>(s)};
}

}  // namespace velmorin::rt
