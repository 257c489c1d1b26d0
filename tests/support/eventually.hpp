// Polling for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmorin::test {

// Polls `done` until it holds (true) or `limit` passes (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmorin::test
