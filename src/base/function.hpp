// A move-only callable, so that jobs and threads can own what they capture (senders, buffers).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace velmorin {

template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  // Shuts out UniqueFunction itself; otherwise a non-const lvalue would match this template better
  // than the deleted copy constructor and be wrapped.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f)  // NOLINT: converting like std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Needs a callable: a default-made or moved-from object holds null, so test it with `operator
  // bool` first.
  R operator()(A... a) { return impl_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <class F>
  struct Impl final : Base {
    // F is already decayed, so this takes rvalues only; a move-only callable must arrive this way,
    // as the other constructor copies.
    explicit Impl(F&& g) : fn(std::move(g)) {}
    explicit Impl(const F& g) : fn(g) {}
    R call(A... a) override { return fn(std::forward<A>(a)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace velmorin
