// The commands over the engine rig: recording fakes of the parts the commands hand work to, a
// resolver that keeps every answer, and a wait driven by hand for the hotkey recording.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "bridge/invocation.hpp"
#include "commands/handler.hpp"
#include "support/engine_rig.hpp"

namespace velmorin::test {

using namespace std::chrono_literals;

// Holds what a command answered until the test asks for it. Answers may come from another thread,
// so the fields are read and written under m_.
class FakeResolver final : public bridge::Resolver {
 public:
  void resolve(json::Ordered answer) override { settle(json::Value(answer), std::nullopt); }
  void reject(std::string message) override { settle(std::nullopt, std::move(message)); }

  // Waits for the first answer; whether one came.
  bool wait(std::chrono::milliseconds limit = 10s) {
    // The count is tested before sleeping, so an answer given before this call returns at once.
    // The test is repeated on each wake-up, which makes spurious ones harmless.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return answers_ > 0; });
  }
  // Lets a test notice a command that answers twice, since the stored values show only the first
  // answer.
  int answers() const {
    std::lock_guard lock(m_);
    return answers_;
  }
  // Empty both before an answer and after a rejection. A command that resolves with null gives a
  // filled optional holding a null value, so the two can be told apart.
  std::optional<json::Value> resolved() const {
    std::lock_guard lock(m_);
    return resolved_;
  }
  std::optional<std::string> rejected() const {
    std::lock_guard lock(m_);
    return rejected_;
  }

 private:
  void settle(std::optional<json::Value> v, std::optional<std::string> e) {
    {
      std::lock_guard lock(m_);
      // The first answer wins and later ones are only counted. A late second answer therefore
      // cannot replace a value that a test is about to read.
      if (++answers_ == 1) {
        resolved_ = std::move(v);
        rejected_ = std::move(e);
      }
    }
    // Called after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv_.notify_all();
  }
  // Mutable because the const readers have to lock it as well.
  mutable std::mutex m_;
  std::condition_variable cv_;
  int answers_ = 0;
  std::optional<json::Value> resolved_;
  std::optional<std::string> rejected_;
};

class FakeUpdate final : public commands::UpdateFlow {
 public:
  json::Ordered status() override {
    json::Ordered o = json::Ordered::object();
    o["available"] = false;
    o["version"] = "0.1.17";
    return o;
  }
  void dismiss() override { ++dismissed; }
  rt::Task<Result<void>> install() override {
    // The body contains co_return, so this is a coroutine and the exception goes to the task's
    // promise instead of leaving the call directly. It is tested first and so wins over failure.
    if (throws) throw std::runtime_error("the download broke");
    if (failure) co_return Error(*failure);
    co_return ok();
  }
  std::atomic<int> dismissed{0};
  bool throws = false;
  // When set, install ends with this as an ordinary error. Like throws, it is unguarded and has to
  // be set before the command starts.
  std::optional<std::string> failure;
};

class FakeWebApp final : public commands::WebAppWindow {
 public:
  // Shares the journal with the shell's fakes, so that forgetting can be placed in order among
  // their entries. Openings go to a list of their own.
  explicit FakeWebApp(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  rt::Task<void> open_signed_in(std::optional<std::string> path) override {
    opened.push(path);
    co_return;
  }
  rt::Task<void> forget() override {
    journal_->push("webapp forget");
    co_return;
  }
  Calls<std::optional<std::string>> opened;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeOverlay final : public commands::BarPanel {
 public:
  void set_picker_open(bool open) override { picker.push(open); }
  Calls<bool> picker;
};

class FakeMainWindow final : public commands::MainWindow {
 public:
  void hide_main() override { ++hides; }
  // Atomic because a command may raise it on one thread while the test reads it on another.
  std::atomic<int> hides{0};
};

class FakeLifecycle final : public commands::Lifecycle {
 public:
  void restart() override { ++restarts; }
  std::atomic<int> restarts{0};
};

// Stores what it was asked, as the real login item stores what the system reports.
class FakeLoginItem final : public commands::LoginItem {
 public:
  explicit FakeLoginItem(std::shared_ptr<dictation::AppState> state) : state_(std::move(state)) {}
  void set(bool enabled) override {
    sets.push(enabled);
    // Writes the setting back, since the update command's view and saved file take the login state
    // from there. Without it the command would look as if it had changed nothing.
    state_->settings.with([&](config::Settings& s) { s.start_at_login = enabled; });
  }
  Calls<bool> sets;

 private:
  std::shared_ptr<dictation::AppState> state_;
};

// Named apart from the shell-window FakeDesktop of the test support, which links beside it.
class FakePermissions final : public commands::Desktop {
 public:
  // Read afresh at each call, so a test can change the permission halfway and see the next answer
  // follow.
  platform::Permission accessibility() override { return accessibility_now.load(); }
  platform::Permission microphone() override { return microphone_now.load(); }
  void prompt_accessibility() override { ++prompts; }
  void request_microphone() override { ++mic_requests; }
  Result<void> open_privacy_settings(std::string_view which) override {
    // Recorded before the failure is decided, so a refused request also appears in the list.
    panes.push(std::string(which));
    if (no_settings) return Error("This desktop has no sound settings to open.");
    return ok();
  }

  std::atomic<platform::Permission> accessibility_now{platform::Permission::Denied};
  std::atomic<platform::Permission> microphone_now{platform::Permission::Granted};
  std::atomic<int> prompts{0};
  std::atomic<int> mic_requests{0};
  std::atomic<bool> no_settings{false};
  Calls<std::string> panes;
};

// Waits that end only when the test moves time on.
class FakeSleep {
 public:
  commands::Sleep sleep() {
    // The returned function keeps a pointer to this object and may be called many times. The
    // FakeSleep has to outlive each copy of it.
    return [this](rt::Duration d) {
      auto [tx, rx] = rt::oneshot<std::monostate>();
      {
        std::lock_guard lock(m_);
        // The due point is fixed here, on the hand-moved clock. A wait of 15 s begun when now_ is
        // 5 s is due at 20 s, and later advances are measured against that.
        waits_.push_back({now_ + d, std::move(tx)});
      }
      cv_.notify_all();
      // The receiver is moved into a static coroutine's own frame, so the waiting task refers
      // neither to this lambda nor to its locals.
      return until(std::move(rx));
    };
  }
  void advance(rt::Duration d) {
    std::lock_guard lock(m_);
    now_ += d;
    // Ended waits stay in the list, hence the test of the sender first. The due point itself
    // counts as reached: with a wait due at 15 s, moving to 14.999 s does nothing and one more
    // millisecond ends it.
    for (auto& w : waits_)
      if (w.tx && w.due <= now_) w.tx.send(std::monostate{});
  }
  // Waits until `n` waits were ever begun.
  bool wait_for_waits(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    // Entries are not removed, so the size is the number of waits ever begun, ended ones included.
    // This is why a second recording is awaited as 2.
    return cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
  }

 private:
  static rt::Task<void> until(rt::Receiver<std::monostate> rx) { (void)co_await rx.recv(); }
  struct Wait {
    rt::Duration due;
    rt::OneshotSender<std::monostate> tx;
  };
  std::mutex m_;
  std::condition_variable cv_;
  rt::Duration now_{0};
  std::vector<Wait> waits_;
};

struct CommandsRig : EngineRig {
  CommandsRig() {
    // Runs after the member initialisers, so the fakes exist by now. Tests keep the typed pointers
    // while the commands see the same objects through their interfaces.
    neighbours.update = update;
    neighbours.webapp = webapp;
    neighbours.overlay = overlay;
    neighbours.main_window = main_window;
    neighbours.lifecycle = lifecycle;
    neighbours.autostart = login_item;
    neighbours.desktop = desktop;
    // Built last: a context made before the assignments above could hold neighbours that are still
    // empty.
    ctx = std::make_shared<commands::Context>(commands::Context{app, neighbours, sleeper.sleep()});
  }

  struct Call {
    bool handled;
    std::shared_ptr<FakeResolver> resolver;
  };
  Call call(std::string cmd, json::Value args = json::Value::object()) {
    // Shared between the invocation and the caller, since the answer can arrive long after handle
    // has returned.
    auto resolver = std::make_shared<FakeResolver>();
    bridge::Invocation inv{std::move(cmd), std::move(args), {"main", "main"}, resolver};
    bool handled = commands::handle(ctx, inv);
    return {handled, resolver};
  }
  // Calls and waits for the answer: the resolved value, or fails the test.
  json::Value answer(std::string cmd, json::Value args = json::Value::object()) {
    auto c = call(cmd, std::move(args));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that has to return one. The texts returned on failure let the caller's own
    // comparison go on and fail visibly.
    EXPECT_TRUE(c.handled) << cmd;
    EXPECT_TRUE(c.resolver->wait()) << cmd << " was not answered";
    EXPECT_FALSE(c.resolver->rejected()) << cmd << ": " << c.resolver->rejected().value_or("");
    return c.resolver->resolved().value_or(json::Value("<no answer>"));
  }
  std::string rejection(std::string cmd, json::Value args = json::Value::object()) {
    auto c = call(cmd, std::move(args));
    EXPECT_TRUE(c.handled) << cmd;
    EXPECT_TRUE(c.resolver->wait()) << cmd << " was not answered";
    // A command that resolved after all gives "<resolved>", so a test searching for its error text
    // fails and shows why.
    return c.resolver->rejected().value_or("<resolved>");
  }

  std::shared_ptr<FakeUpdate> update = std::make_shared<FakeUpdate>();
  std::shared_ptr<FakeWebApp> webapp = std::make_shared<FakeWebApp>(shell.journal);
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
  std::shared_ptr<FakeMainWindow> main_window = std::make_shared<FakeMainWindow>();
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  // Uses state from the EngineRig base, which is constructed before these members, as is the shell
  // whose journal the web app fake takes.
  std::shared_ptr<FakeLoginItem> login_item = std::make_shared<FakeLoginItem>(state);
  std::shared_ptr<FakePermissions> desktop = std::make_shared<FakePermissions>();
  // Declared before ctx and so destroyed after it: the context holds a Sleep that points back to
  // this object.
  FakeSleep sleeper;
  commands::Neighbours neighbours;
  commands::ContextHandle ctx;
};

// Polls `done` until it holds (true) or `limit` passes (false).
inline bool soon(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that holds already succeeds even with a limit
  // of zero. It runs on the calling thread, about once a millisecond, and must guard what it
  // reads.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline config::Hotkey hotkey_of(std::string id, std::vector<std::string> modifiers = {},
                                std::uint64_t double_tap_ms = config::kDefaultDoubleTapMs) {
  config::Hotkey h;
  h.id = std::move(id);
  h.modifiers = std::move(modifiers);
  h.double_tap_ms = double_tap_ms;
  return h;
}

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text, "test");
  // Throws rather than returning an empty value, so a typing error in a test's JSON ends the test
  // with the parser's message instead of a puzzling mismatch later.
  if (!v) throw std::runtime_error(v.error().chain());
  return v.take();
}

}  // namespace velmorin::test
