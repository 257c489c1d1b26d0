// Recording fakes of the ports the engine works through, `dictation::App`'s interfaces (pages,
// main thread, windows, bar, paste, front application); the fake of `os::Shell` itself is
// fake_os_shell.hpp. Every fake is safe to call from any thread and writes each call into one
// shared journal, so tests can check the order across them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/app.hpp"

namespace velmorin::test {

using namespace std::chrono_literals;

// Calls in the order they were made, with a wait for the ones still to come.
template <class T>
class Calls {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Timed {
    T value;
    TimePoint at;  // when the call was made
  };

  void push(T v) {
    {
      std::lock_guard lock(m_);
      items_.push_back(std::move(v));
      at_.push_back(std::chrono::steady_clock::now());
    }
    cv_.notify_all();
  }
  std::vector<T> list() const {
    std::lock_guard lock(m_);
    return items_;
  }
  // The calls from index `from` on, each with its time (benchmarks time the road by them).
  std::vector<Timed> timed(std::size_t from = 0) const {
    std::lock_guard lock(m_);
    std::vector<Timed> out;
    for (std::size_t i = from; i < items_.size(); ++i) out.push_back({items_[i], at_[i]});
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  // Waits until `pred` holds for the list (at most `limit`); whether it does.
  bool wait_until(const std::function<bool(const std::vector<T>&)>& pred,
                  std::chrono::milliseconds limit = 5000ms) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
    return wait_until([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
  }
  void clear() {
    std::lock_guard lock(m_);
    items_.clear();
    at_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
  std::vector<TimePoint> at_;
};

using Journal = Calls<std::string>;

struct Emitted {
  std::string event;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

class FakePages final : public dictation::Pages {
 public:
  explicit FakePages(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Result<void> emit(std::string_view event, std::string payload) override;

  Calls<Emitted> emitted;
  // The payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) const;
  std::atomic<bool> fail{false};
  // Runs on the emitting thread before an emit is recorded; it may block to hold the emitter
  // there.
  using Hook = std::function<void(std::string_view event, const std::string& payload)>;
  void set_before_emit(Hook hook);

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex hook_m_;
  Hook before_;
};

// Runs posted tasks in order on a thread of its own, as the shell's main loop would.
class FakeMainThread final : public dictation::MainThread {
 public:
  explicit FakeMainThread(std::shared_ptr<Journal> journal);
  ~FakeMainThread() override;
  Result<void> post(UniqueFunction<void()> task) override;

  // Waits until every task posted so far has run.
  void settle();
  bool on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::atomic<bool> refuse{false};
  std::atomic<int> posted{0};

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> tasks_;
  bool running_ = false;
  bool stop_ = false;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class FakeWindows final : public dictation::Windows {
 public:
  explicit FakeWindows(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void show_main(std::optional<std::string> route) override;
  void apply_theme() override;

  Calls<std::optional<std::string>> routes;
  std::atomic<int> themes_applied{0};

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeBar final : public dictation::Bar {
 public:
  explicit FakeBar(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Result<void> show() override;
  void hide() override;

  std::atomic<int> shows{0};
  std::atomic<int> hides{0};
  std::atomic<bool> fail_show{false};

 private:
  std::shared_ptr<Journal> journal_;
};

struct Pasted {
  std::string text;
  std::int64_t target;
  friend bool operator==(const Pasted&, const Pasted&) = default;
};

class FakePaste final : public dictation::Paste {
 public:
  explicit FakePaste(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Result<platform::Field> paste_into(const std::string& text, std::int64_t target) override;
  Result<void> copy_only(const std::string& text) override;

  Calls<Pasted> pastes;
  Calls<std::string> copies;
  // What the next pastes answer: the field, or a failure with this message when set.
  std::atomic<platform::Field> field{platform::Field::Text};
  void set_paste_error(std::optional<std::string> message);
  void set_copy_error(std::optional<std::string> message);

 private:
  std::mutex m_;
  std::optional<std::string> paste_error_;
  std::optional<std::string> copy_error_;
  std::shared_ptr<Journal> journal_;
};

class FakeFrontApp final : public dictation::FrontApp {
 public:
  explicit FakeFrontApp(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::int64_t capture_focus() override { return pid.load(); }
  // "app {pid}".
  std::string describe_focus(std::int64_t p) override;

  std::atomic<std::int64_t> pid{4242};

 private:
  std::shared_ptr<Journal> journal_;
};

// Every fake, and the application handle made of them over a given state.
struct FakePorts {
  FakePorts();
  std::shared_ptr<Journal> journal;
  std::shared_ptr<FakePages> pages;
  std::shared_ptr<FakeMainThread> main;
  std::shared_ptr<FakeWindows> windows;
  std::shared_ptr<FakeBar> bar;
  std::shared_ptr<FakePaste> paste;
  std::shared_ptr<FakeFrontApp> front;

  dictation::AppHandle app(std::shared_ptr<dictation::AppState> state,
                           rt::Runtime* runtime = nullptr) const;
};

}  // namespace velmorin::test
