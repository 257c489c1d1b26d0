// The setup step: run once on the main thread when the event loop is ready. Each step is the
// real module's call in the program; the order, the start line and which failure ends the
// start are this file's.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "config/settings.hpp"
#include "dictation/state.hpp"

namespace velmorin::lib {

class Steps {
 public:
  virtual ~Steps() = default;
  virtual void install_panic_hook() = 0;
  virtual config::Settings load_settings() = 0;
  // A failure ends the start.
  virtual Result<void> build_tray() = 0;
  virtual void install_app_menu() = 0;
  virtual void sync_autostart() = 0;
  // The dictation bar, hidden; a failure is ignored here.
  virtual void build_bar() = 0;
  virtual void install_hotkey() = 0;
  virtual void route_on_launch() = 0;
  virtual void watch_updates(bool may_install) = 0;
  // A latched dictation.
  virtual void start_dictation() = 0;
};

struct SetupFlags {
  bool background = false;
  bool dictate = false;
};

// "Velmorin {version} starting", with " (at login)" when started at login; then the steps in
// their order. The loaded settings replace the state's before anything reads them.
Result<void> setup_app(dictation::AppState& state, Steps& steps, std::string_view version,
                       SetupFlags flags);

}  // namespace velmorin::lib
