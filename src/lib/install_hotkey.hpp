// The hotkey's installation at start-up: the binding armed from the settings, the gesture
// recogniser kept in the state, and the keyboard tap on "velmorin-hotkey" feeding it.
#pragma once

#include "dictation/app.hpp"
#include "hotkey/recognizer.hpp"
#include "os/key_tap.hpp"

namespace velmorin::lib {

// Called once, on the main thread, after the settings are loaded. A listener thread that cannot
// be started is logged; a tap that cannot be made is logged on that thread. Tests hand in their
// own tap and the recogniser's timing.
void install_hotkey(const dictation::AppHandle& app,
                    os::KeyTapFactory make_tap = os::create_key_tap,
                    hotkey::RecognizerOptions options = {});

}  // namespace velmorin::lib
