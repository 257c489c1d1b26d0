// A value under a mutex of its own, held only for a copy, a swap or a short update. Keeping the
// lock inside the type makes "never across a wait" easy to see at each use.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace velmorin {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f` on the value with the lock held; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(v_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(v_);
  }

  T get() const {
    std::lock_guard lock(m_);
    return v_;
  }

  // Puts `v` in and gives back what was there; the old value is destroyed outside the lock.
  T replace(T v) {
    std::lock_guard lock(m_);
    std::swap(v_, v);
    return v;
  }

  void set(T v) { (void)replace(std::move(v)); }

  // For optional slots: takes the value out, leaving the slot empty.
  T take() {
    std::lock_guard lock(m_);
    T out = std::move(v_);
    v_ = T{};
    return out;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace velmorin
