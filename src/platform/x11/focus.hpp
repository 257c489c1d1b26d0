// The application in front: remembering it when a dictation starts, describing it for log
// lines, bringing it forward again and asking what has the keyboard inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/focus_probe.hpp"
#include "os/front_app.hpp"
#include "platform/field.hpp"

namespace velmorin::platform::x11 {

inline constexpr std::string_view kFocusTarget = "velmorin_desktop_lib::platform::macos";
// How long the focus probe waits for the application's answer.
inline constexpr std::chrono::milliseconds kProbeLimit{250};
// How long bringing an application forward waits for the window manager to have done it, and
// how often it looks meanwhile.
inline constexpr std::chrono::milliseconds kActivationLimit{1000};
inline constexpr std::chrono::milliseconds kActivationPoll{5};

// Whether a focused element takes typed text: an editable element of a text-taking role.
// A terminal is not one: it pastes with another chord, so the keystroke does not reach it.
Field field_of(const os::FocusedElement& element);

class Focus {
 public:
  Focus(std::shared_ptr<os::FrontApps> apps, std::shared_ptr<os::FocusProbe> probe,
        std::chrono::milliseconds probe_limit = kProbeLimit,
        std::chrono::milliseconds activation_limit = kActivationLimit);

  // The pid of the application in front; 0 when none. Never fails.
  std::int64_t capture_focus();
  // "nothing (no front application)", "pid {} (no longer running)" or
  // "{name} ({class}, pid {})", a missing name or class written "?".
  std::string describe_focus(std::int64_t pid);
  // Brings `pid` forward and returns once it is in front, or after the activation limit; every
  // failure is only logged.
  void restore_focus(std::int64_t pid);
  // What has the keyboard in `pid` (not 0).
  Field focused_field(std::int64_t pid);

 private:
  std::shared_ptr<os::FrontApps> apps_;
  std::shared_ptr<os::FocusProbe> probe_;
  std::chrono::milliseconds probe_limit_;
  std::chrono::milliseconds activation_limit_;
};

}  // namespace velmorin::platform::x11
