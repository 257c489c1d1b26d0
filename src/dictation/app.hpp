// The application handle the engine works through: the shared state and small interfaces to
// the parts of the application that own windows and the desktop (the shell, the bar, the paste).
// Each interface is implemented by the part that owns it; tests use recording fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/function.hpp"
#include "base/result.hpp"
#include "platform/field.hpp"

namespace velmorin::rt {
class Runtime;
}

namespace velmorin::dictation {

class AppState;

// Events to pages.
inline constexpr std::string_view kStateEvent = "dictation://state";
inline constexpr std::string_view kLevelEvent = "dictation://level";
inline constexpr std::string_view kInterimEvent = "dictation://interim";
inline constexpr std::string_view kBarEvent = "dictation://bar";
inline constexpr std::string_view kClosePickerEvent = "dictation://close-picker";

// The command-line flag of a launch that asks for a hands-free dictation once the program is
// ready (a later launch hands it to the running one; a restart leaves it out).
inline constexpr std::string_view kDictateFlag = "--dictate";

// Sends an event to every page that listens to it. `payload` is JSON text ("null" for none).
// It never waits for the main thread: the engine emits with a state slot locked.
class Pages {
 public:
  virtual ~Pages() = default;
  virtual Result<void> emit(std::string_view event, std::string payload) = 0;
};

// Runs work on the main thread, which owns every window. Any thread may post; tasks run in
// the order they were posted.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual Result<void> post(UniqueFunction<void()> task) = 0;
};

// The main window and the theme of the windows. Callable from any thread: window work is
// carried to the main thread by the implementation.
class Windows {
 public:
  virtual ~Windows() = default;
  // Brings the main window forward, at `route` ("sign-in", "onboarding", "settings", "update")
  // when one is given.
  virtual void show_main(std::optional<std::string> route) = 0;
  // Applies the theme setting to every window again.
  virtual void apply_theme() = 0;
};

// The dictation bar.
class Bar {
 public:
  virtual ~Bar() = default;
  // Main thread.
  virtual Result<void> show() = 0;
  // Any thread.
  virtual void hide() = 0;
};

// Putting text into the application in front. Both calls block: run them on the blocking pool.
class Paste {
 public:
  virtual ~Paste() = default;
  // Pastes `text` into the application with process id `target` (0: none remembered) and says
  // what had the keyboard focus.
  virtual Result<platform::Field> paste_into(const std::string& text, std::int64_t target) = 0;
  // Puts `text` on the clipboard only.
  virtual Result<void> copy_only(const std::string& text) = 0;
  // At exit: blocks, at most `limit`, while the clipboard still needs this process to serve
  // it (the application pasted into may not have taken the text yet, the user's own text is
  // still to be given back).
  virtual void settle(std::chrono::nanoseconds limit) { (void)limit; }
};

// The application in front.
class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // Its process id; 0 when there is none.
  virtual std::int64_t capture_focus() = 0;
  // A description of the application with process id `pid`, for log lines.
  virtual std::string describe_focus(std::int64_t pid) = 0;
};

struct App {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Pages> pages;
  std::shared_ptr<MainThread> main;
  std::shared_ptr<Windows> windows;
  std::shared_ptr<Bar> bar;
  std::shared_ptr<Paste> paste;
  std::shared_ptr<FrontApp> front;
  // Where the engine's tasks run; null means the process's runtime.
  rt::Runtime* runtime = nullptr;

  rt::Runtime& rt() const;
  // Emits and drops any failure, as every emit of the engine does.
  void emit(std::string_view event, std::string payload) const;
};

// Detached tasks and threads hold the application by this.
using AppHandle = std::shared_ptr<const App>;

}  // namespace velmorin::dictation
