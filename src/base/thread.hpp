// Named threads. Linux keeps 15 bytes of a thread's name: longer names are cut when set on the
// thread, the program keeps the full one. A thread that cannot be started is an error value.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin {

struct ThreadOptions {
  std::string name;
  std::size_t stack_size = 0;  // 0: the system's default
};

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();  // detaches a thread that was neither joined nor detached

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  friend Result<Thread> start_thread(ThreadOptions, UniqueFunction<void()>);
  unsigned long handle_ = 0;
  bool started_ = false;
};

Result<Thread> start_thread(ThreadOptions options, UniqueFunction<void()> body);
// Starts a thread that nobody joins.
Result<void> spawn_thread(std::string name, UniqueFunction<void()> body);

// The name as set on the thread: at most 15 bytes.
std::string os_thread_name(const std::string& name);
// The calling thread's name as the system has it.
std::string current_thread_name();

}  // namespace velmorin
