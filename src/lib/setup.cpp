/*
 * Runs the start-up steps in a fixed order, with the loaded settings placed in the state before
 * the steps that follow can read them.
 */
#include "lib/setup.hpp"

#include "base/log.hpp"

namespace velmorin::lib {

Result<void> setup_app(dictation::AppState& state, Steps& steps, std::string_view version,
                       SetupFlags flags) {
  log::info(log::kLib, "Velmorin {} starting{}", version, flags.background ? " (at login)" : "");
  steps.install_panic_hook();
  auto settings = steps.load_settings();
  state.settings.set(std::move(settings));
  // A tray failure returns here, so no hotkey, launch routing or update watch follows.
  VTRY(steps.build_tray());
  steps.install_app_menu();
  steps.sync_autostart();
  steps.build_bar();
  steps.install_hotkey();
  steps.route_on_launch();
  steps.watch_updates(!flags.background);
  if (flags.dictate) steps.start_dictation();
  return ok();
}

}  // namespace velmorin::lib
