// The dictation bar: a floating panel at the bottom of the monitor under the pointer that shows
// the dictation's state and never takes the keyboard, except while its template picker is open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dictation/app.hpp"
#include "os/shell.hpp"
#include "overlay/picker.hpp"

namespace velmorin::overlay {

inline constexpr std::string_view kLabel = "overlay";
inline constexpr std::string_view kPage = "/overlay.html";
inline constexpr std::string_view kTitle = "Velmorin Dictation";
inline constexpr std::string_view kTarget = "velmorin_desktop_lib::overlay";
// Logical points.
inline constexpr double kWidth = 830;
inline constexpr double kHeight = 132;
inline constexpr double kPickerHeight = 440;
inline constexpr double kBottomGap = 96;  // above the monitor's bottom edge
inline constexpr double kNegligibleChange = 0.5;

// The bar's top-left corner, in logical points, on `monitor`: centred, its bottom edge
// kBottomGap above the bottom of the whole monitor frame.
os::LogicalPoint placement(const os::Monitor& monitor);

// Main thread. The bar window, built hidden on first use.
Result<std::shared_ptr<os::Window>> get_or_build(os::Shell& shell);
// Main thread. Shows the bar in its small form on the monitor under the pointer (the primary
// monitor when the pointer cannot be placed).
Result<void> show(os::Shell& shell);
// Any thread. Hides the bar when it was built; nothing happens otherwise.
void hide(os::Shell& shell);
// Any thread. Grows the bar to its picker form and lends it the keyboard, or gives the keyboard
// back and shrinks it.
void set_picker_open(os::Shell& shell, bool open);
// Main thread. Sets the inner height of a window `from` high to `to`, keeping the bottom edge
// where it is; a change under kNegligibleChange is none.
void resize_keeping_bottom(os::Window& window, double from, double to);

// The engine's view of the bar.
class Bar final : public dictation::Bar {
 public:
  explicit Bar(std::shared_ptr<os::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> show() override { return overlay::show(*shell_); }
  void hide() override { overlay::hide(*shell_); }

 private:
  std::shared_ptr<os::Shell> shell_;
};

// The engine's events to the pages and its posts to the main thread, through the shell.
class ShellPages final : public dictation::Pages {
 public:
  explicit ShellPages(std::shared_ptr<os::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> emit(std::string_view event, std::string payload) override {
    return shell_->emit(event, std::move(payload));
  }

 private:
  std::shared_ptr<os::Shell> shell_;
};

class ShellMainThread final : public dictation::MainThread {
 public:
  explicit ShellMainThread(std::shared_ptr<os::Shell> shell) : shell_(std::move(shell)) {}
  Result<void> post(UniqueFunction<void()> task) override { return shell_->post(std::move(task)); }

 private:
  std::shared_ptr<os::Shell> shell_;
};

}  // namespace velmorin::overlay
