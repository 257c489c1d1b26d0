// The shell's window and run events, as the application answers them. Main thread.
#pragma once

#include <functional>

#include "base/result.hpp"
#include "lib/application.hpp"
#include "os/shell.hpp"

namespace velmorin::lib {

// Closing the main or the web-app window only hides it; any other window closes normally.
// Either of the two gets the window shortcuts when it is shown.
void handle_window_event(const ApplicationHandle& a, os::Shell& shell, os::WindowEvent& event);

// Ready runs `setup` (a failure ends the start); a reopen comes forward (and starts a latched
// dictation when the other launch asked for one); an exit with a code drops the running
// dictation and proceeds.
void handle_run_event(const ApplicationHandle& a, os::RunEvent& event,
                      const std::function<Result<void>()>& setup);

}  // namespace velmorin::lib
