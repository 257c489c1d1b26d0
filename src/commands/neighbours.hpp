// The parts of the application that the page commands hand work to and that live elsewhere:
// the update flow, the web-app window, the bar panel, the main window, the process's life
// cycle, start at login and the desktop's permission services. Each is implemented by the
// part that owns it; start-up binds them, tests use recording fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/permission.hpp"

namespace velmorin::commands {

class UpdateFlow {
 public:
  virtual ~UpdateFlow() = default;
  // The `UpdateView` record of the update state, without making a check. Main thread.
  virtual json::Ordered status() = 0;
  // Records the found update's version as dismissed. Main thread.
  virtual void dismiss() = 0;
  // Downloads, verifies and installs the found update, then restarts: on success it never
  // completes. Its error's message is the text the page shows.
  virtual rt::Task<Result<void>> install() = 0;
};

class WebAppWindow {
 public:
  virtual ~WebAppWindow() = default;
  // Opens the window signed in (at `path` of the web app when given), or brings it forward.
  // A failure is logged by the window, never reported.
  virtual rt::Task<void> open_signed_in(std::optional<std::string> path) = 0;
  // Clears the web app's browsing data and destroys its window; nothing when there is none.
  // Any thread: completes once done on the main thread.
  virtual rt::Task<void> forget() = 0;
};

class BarPanel {
 public:
  virtual ~BarPanel() = default;
  // Grows or shrinks the bar for its template menu. Main thread.
  virtual void set_picker_open(bool open) = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Hides the main window when it exists, then lets the application step back (focus the
  // web-app window, or leave the Dock). Main thread.
  virtual void hide_main() = 0;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Restarts the process at once; does not return in the program. Main thread.
  virtual void restart() = 0;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Registers or removes the login item and stores the state the system then reports in the
  // settings itself (a failure is logged there). Main thread.
  virtual void set(bool enabled) = 0;
};

// The two permissions that dictation needs, and the system's ways to grant them.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Asked afresh on every call, in this process: it must not stall the main thread.
  virtual platform::Permission accessibility() = 0;
  virtual platform::Permission microphone() = 0;
  virtual void prompt_accessibility() = 0;
  // Opens the default microphone for a moment so that the system asks.
  virtual void request_microphone() = 0;
  // Fails with a text for the page when the desktop has no settings to open.
  virtual Result<void> open_privacy_settings(std::string_view which) = 0;
};

// This desktop's own permission services.
std::shared_ptr<Desktop> system_desktop();

// Everything the commands reach beyond the engine. A part left null is not in this program:
// its commands are refused with kNotAvailable.
struct Neighbours {
  std::shared_ptr<UpdateFlow> update;
  std::shared_ptr<WebAppWindow> webapp;
  std::shared_ptr<BarPanel> overlay;
  std::shared_ptr<MainWindow> main_window;
  std::shared_ptr<Lifecycle> lifecycle;
  std::shared_ptr<LoginItem> autostart;
  std::shared_ptr<Desktop> desktop = system_desktop();
};

inline constexpr std::string_view kNotAvailable = "this part of Velmorin is not available";

}  // namespace velmorin::commands
