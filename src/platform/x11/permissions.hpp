// Module platform::macos of the service's desktop programs, for X11.
// The Microphone and Accessibility permissions: their state for the pages, the prompt, the
// settings panes, and the "--check-accessibility" mode in which the program only prints whether
// it is trusted and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/permission.hpp"

namespace velmorin::platform::x11 {

inline constexpr std::string_view kCheckAccessibilityFlag = "--check-accessibility";
inline constexpr std::string_view kGrantedWord = "granted";
inline constexpr std::string_view kDeniedWord = "denied";

// Whether some argument, the program's path included, is the flag exactly.
bool wants_accessibility_check(std::span<char* const> args);

// First thing at process start: in the check mode prints "granted" or "denied" and a newline to
// standard output and answers true (the process then ends); otherwise answers false.
bool handle_check_flag(int argc, char** argv);

// Trusted in this process, else asks a fresh copy of the program's own executable. Blocks until
// that child has ended.
Permission accessibility_permission_fresh();

// The answer of a child run of `executable` with the check flag, when not trusted here
// (`trusted` is asked in this process).
Permission accessibility_permission_fresh(std::optional<std::filesystem::path> executable,
                                          const std::function<bool()>& trusted);

// What the printed word of the check mode means.
Permission read_check_output(std::string_view out);

// Granted while the audio server answers, denied otherwise.
Permission microphone_permission();

void prompt_accessibility();

// What the page is told when this desktop has no settings to open at the pane.
inline constexpr std::string_view kNoSoundSettings =
    "This desktop has no sound settings to open: install GNOME's or KDE's settings, or "
    "pavucontrol, to choose the microphone.";
inline constexpr std::string_view kNoAccessibilitySettings =
    "This desktop has no accessibility settings to open.";

// The desktop's sound settings for "microphone" exactly, else its accessibility settings.
// Fails with the text above when none is installed, or when it cannot be started.
Result<void> open_privacy_settings(std::string_view pane);

}  // namespace velmorin::platform::x11
