// For tests that run beside a real shell's loop: a call on the main thread, waited for.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "os/shell.hpp"

namespace velmorin::test {

// Runs `f` on `shell`'s main thread and waits (30 s at most) for its result; a main thread
// that does not answer fails the test and gives a default value.
template <class F>
auto call_on_main(os::Shell& shell, F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = rt::oneshot<std::conditional_t<std::is_void_v<R>, int, R>>();
  auto posted = shell.post([tx = std::move(tx), f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      tx.send(0);
    } else {
      tx.send(f());
    }
  });
  EXPECT_TRUE(posted);
  auto r = rx.recv_blocking_for(std::chrono::seconds(30));
  if (!r) ADD_FAILURE() << "the main thread did not answer";
  if constexpr (!std::is_void_v<R>) return r ? std::move(*r) : R{};
}

}  // namespace velmorin::test
