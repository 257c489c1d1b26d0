#include "platform/x11/permissions.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/text.hpp"
#include "os/accessibility.hpp"
#include "os/audio.hpp"
#include "os/process.hpp"
#include "os/settings_app.hpp"

namespace velmorin::platform::x11 {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::platform::macos";

Permission from_here(const std::function<bool()>& trusted) {
  return trusted() ? Permission::Granted : Permission::Denied;
}

}  // namespace

bool wants_accessibility_check(std::span<char* const> args) {
  for (const char* a : args)
    if (a && kCheckAccessibilityFlag == a) return true;
  return false;
}

bool handle_check_flag(int argc, char** argv) {
  if (!wants_accessibility_check({argv, static_cast<std::size_t>(argc)})) return false;
  std::string line(os::accessibility_trusted() ? kGrantedWord : kDeniedWord);
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return true;
}

Permission read_check_output(std::string_view out) {
  // Only the word matters, so bytes that are not UTF-8 need no decoding: they never make it.
  return text::trim(out) == kGrantedWord ? Permission::Granted : Permission::Denied;
}

Permission accessibility_permission_fresh(std::optional<std::filesystem::path> executable,
                                          const std::function<bool()>& trusted) {
  if (trusted()) return Permission::Granted;
  if (!executable) return from_here(trusted);
  auto run = os::run_captured(*executable, {std::string(kCheckAccessibilityFlag)});
  if (!run) {
    log::debug(kTarget, "could not spawn the accessibility check: {}", run.error().chain());
    return from_here(trusted);
  }
  if (!run->success) return from_here(trusted);
  return read_check_output(run->out);
}

Permission accessibility_permission_fresh() {
  return accessibility_permission_fresh(os::own_executable(), os::accessibility_trusted);
}

Permission microphone_permission() {
  // The sound server answering stands for the authorisation. Never "not_required": onboarding
  // waits for a granted microphone.
  auto host = os::audio::default_host();
  return host && host->default_input_device().ok() ? Permission::Granted : Permission::Denied;
}

void prompt_accessibility() {
  // Trust here is a reachable display with its input extensions: there is no grant to ask the
  // user for, and without a display there is nowhere to show a prompt.
}

Result<void> open_privacy_settings(std::string_view pane) {
  const bool microphone = pane == "microphone";
  auto opened = os::open_settings(microphone ? os::SettingsPane::Microphone
                                             : os::SettingsPane::Accessibility);
  if (opened) return ok();
  log::warn(kTarget, "could not open the desktop's settings: {}", opened.error().chain());
  return Error(std::string(microphone ? kNoSoundSettings : kNoAccessibilitySettings));
}

}  // namespace velmorin::platform::x11
