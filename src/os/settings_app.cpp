/*
 * Tries a fixed list of settings programs for the pane, in order, and starts the first one found
 * on $PATH.
 */
#include "os/settings_app.hpp"

#include <string>
#include <vector>

#include "os/process.hpp"

namespace velmorin::os {

namespace {

struct Program {
  const char* name;
  std::vector<std::string> args;
};

const std::vector<Program>& programs(SettingsPane pane) {
  static const std::vector<Program> microphone{
      {"gnome-control-center", {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}},
      {"pavucontrol", {"--tab=4"}},  // its input devices
  };
  static const std::vector<Program> accessibility{
      {"gnome-control-center", {"universal-access"}},
      {"systemsettings", {"kcm_access"}},
      {"xfce4-accessibility-settings", {}},
  };
  // Whatever is not Microphone gets the accessibility list, so a new pane needs its own case here.
  return pane == SettingsPane::Microphone ? microphone : accessibility;
}

}  // namespace

Result<void> open_settings(SettingsPane pane) {
  for (const auto& p : programs(pane)) {
    // The first program found decides: if it fails to start, that error is returned and later ones
    // are not tried.
    if (auto path = find_program(p.name)) return start_detached(*path, p.args);
  }
  return Error("no settings program of this desktop is installed");
}

}  // namespace velmorin::os
