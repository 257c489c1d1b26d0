/*
 * Starts named POSIX threads and reports failure as an error value. start_thread() puts the name
 * and the body on the heap, and the new thread takes them over in trampoline(). A Thread handle is
 * joined or detached at most once, which started_ records.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"

namespace velmorin {

namespace {

struct Start {
  std::string name;
  UniqueFunction<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The thread names itself before the body runs, so the body sees its own name.
  pthread_setname_np(pthread_self(), os_thread_name(start->name).c_str());
  // An exception that left a thread's start function would end the whole process.
  try {
    start->body();
  } catch (const std::exception& e) {
    log::error(log::kLib, "panic: thread '{}' failed: {}", start->name, e.what());
  } catch (...) {
    log::error(log::kLib, "panic: thread '{}' failed", start->name);
  }
  return nullptr;
}

}  // namespace

// Linux refuses a longer name outright instead of cutting it. "velmorin-block", 14 bytes, fits
// whole.
std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

Thread::Thread(Thread&& o) noexcept : handle_(o.handle_), started_(o.started_) {
  o.started_ = false;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // The thread held so far is let go first, or nothing could join or detach it any more.
    if (started_) detach();
    handle_ = o.handle_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) detach();
}

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

Result<Thread> start_thread(ThreadOptions options, UniqueFunction<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error("could not prepare a thread");
  if (options.stack_size != 0 && pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return Error(fmt::format("could not set a stack of {} bytes", options.stack_size));
  }
  auto start = std::make_unique<Start>(Start{options.name, std::move(body)});
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno. On this path `start` still owns
  // the body and frees it.
  if (rc != 0) return Error(fmt::format("could not start thread '{}': {}", options.name, std::strerror(rc)));
  // The new thread may already have freed the object, so the pointer is given up without being
  // read.
  start.release();  // the thread owns it now
  Thread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.started_ = true;
  return t;
}

Result<void> spawn_thread(std::string name, UniqueFunction<void()> body) {
  auto t = VTRY(start_thread({std::move(name), 0}, std::move(body)));
  t.detach();
  return ok();
}

}  // namespace velmorin
