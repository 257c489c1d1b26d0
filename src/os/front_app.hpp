// The application in front and its windows, by process id (EWMH on X: `_NET_ACTIVE_WINDOW`,
// `_NET_WM_PID`, activation by client message). Callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin::os {

struct AppInfo {
  std::optional<std::string> name;   // the process's name
  std::optional<std::string> klass;  // the class of one of its windows (WM_CLASS)
};

enum class Activation { Sent, NotRunning, Refused };

class FrontApps {
 public:
  virtual ~FrontApps() = default;
  // The process id of the active window's application; 0 when there is none or it says none.
  // Remembers that window for the pid, since bringing an application forward needs a window.
  virtual std::int64_t front_pid() = 0;
  // The application with that pid; nothing when no such process runs.
  virtual std::optional<AppInfo> app(std::int64_t pid) = 0;
  // Asks the window manager to bring the pid's remembered window (else one of its windows)
  // forward.
  virtual Activation activate(std::int64_t pid) = 0;
};

// The class of a window from its WM_CLASS property (the instance and the class, each ended by
// a zero byte, as the window's owner wrote them); nothing when it names none.
std::optional<std::string> class_of_wm_class(std::string_view raw);

// Over the X display named by $DISPLAY; with no display every answer is "none".
std::shared_ptr<FrontApps> create_front_apps();

}  // namespace velmorin::os
