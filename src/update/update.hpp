// The update flow: the update state of the process, the background check (30 s after start,
// then every six hours), the one automatic install after a normal start, the install asked for
// by the main page, its progress, the dismissed version, the page's status record and the
// tray's update item. The self-update layer (src/selfupdate) does the network and file work;
// the parts this flow drives but does not own are reached through the interfaces below.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/semver.hpp"
#include "dictation/app.hpp"
#include "selfupdate/updater.hpp"

namespace velmorin::dictation {
class AppState;
}

namespace velmorin::update {

using namespace std::chrono_literals;

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::update";
inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kRoute = "update";
// The flag a restart adds: this run was started by an update, and installs none on its own.
inline constexpr std::string_view kUpdatedFlag = "--updated";
// Named in the text shown when the program may not replace itself.
inline constexpr std::string_view kWebSite = "https://velmorin.app";

inline constexpr std::string_view kBusyText = "Finish the dictation you're recording, then update.";
inline constexpr std::string_view kNothingText = "There is no update to install.";
inline constexpr std::string_view kDownloadingText = "The update is already downloading.";

struct Timings {
  std::chrono::nanoseconds first_check = 30s;
  std::chrono::nanoseconds period = 21'600s;
  // How often an installed update looks again whether the dictation it waits for has ended.
  std::chrono::nanoseconds idle_poll = 250ms;
};

// The tray menu's "update" item. Main thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual Result<void> set_title(const std::string& title) = 0;
};

// Replaces this process with a new run of the program with `args` (argv[1…]): the executable
// found at the path the program was started from, which is the new one once an update has
// replaced it. Returns only on failure.
class Restart {
 public:
  virtual ~Restart() = default;
  virtual Result<void> restart(const std::vector<std::string>& args) = 0;
};

// The waits of the flow; tests move time by hand.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual rt::Task<void> sleep(rt::Duration d) = 0;
};

// An install the program started on its own that failed: the version and the text for the user.
struct FailedInstall {
  std::string version;
  std::string text;
};

// The update state of the process. Each lock is held only for a copy or a swap; only `status`
// holds more than one (`update`, then `last_error` and `failed_install`), and none is held with
// an `AppState` lock.
struct Pending {
  Guarded<std::optional<selfupdate::Release>> update;
  Guarded<std::optional<std::string>> last_error;
  // Shown with the pending update of that version until the next install starts: no answer of
  // the install's own reaches the page, which shows the download still running.
  Guarded<std::optional<FailedInstall>> failed_install;
  Guarded<std::shared_ptr<TrayItem>> tray_item;
  // Set by the install past its guards; cleared when it fails.
  std::atomic<bool> installing{false};
};

struct App {
  std::shared_ptr<dictation::AppState> state;
  std::shared_ptr<dictation::Pages> pages;
  std::shared_ptr<dictation::MainThread> main;
  std::shared_ptr<dictation::Windows> windows;
  std::shared_ptr<selfupdate::Plugin> plugin;
  std::shared_ptr<Restart> restarter;
  std::shared_ptr<Sleeper> sleeper;  // null: the runtime's timers
  std::shared_ptr<Pending> pending = std::make_shared<Pending>();
  Version version;                     // the running version
  std::vector<std::string> arguments;  // the program's arguments, after its name
  Timings timings;
};

using AppHandle = std::shared_ptr<const App>;

// The answer of "update_status".
struct UpdateView {
  bool available = false;
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  bool installing = false;
  std::optional<std::string> error;
  // Why the automatic install of the available version failed, while none runs.
  std::optional<std::string> install_error;

  json::Ordered to_json() const;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// The background task: sweeps what an unfinished install left beside the program, then checks
// first after `first_check` and then every `period`, for ever. Only after the first check, only
// when `may_install` and the run was not started by an update, a found update that is not
// dismissed is installed while no dictation is under way.
rt::Task<void> watch(AppHandle app, bool may_install);

// Checks the manifest and keeps the result; while installing, only answers the pending version.
rt::Task<std::optional<std::string>> refresh(AppHandle app);

// The tray's and the menu's "update": refreshes, then tells the pages to show the update view.
rt::Task<void> open(AppHandle app);

// Downloads, verifies and installs the pending update, then restarts. The error's message is
// the text for the user.
rt::Task<Result<void>> install(AppHandle app);

// `install` started by the program itself: a failure past the guards is kept for the status
// record and the pages are sent to the update view to show it.
rt::Task<Result<void>> install_on_its_own(AppHandle app);

UpdateView status(const App& app);

// Remembers the pending version as dismissed; nothing without one.
void dismiss(const App& app);

// Whether `dismissed_update` is exactly `version`.
bool dismissed(const App& app, std::string_view version);

// The text shown for an install that failed.
std::string explain(const selfupdate::Failure& failure);

// "Update to {version}…", or "Check for updates…" without one.
void retitle_tray(const App& app, const std::optional<std::string>& version);

void adopt_tray_item(const App& app, std::shared_ptr<TrayItem> item);

}  // namespace velmorin::update
