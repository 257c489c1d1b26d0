// The ways the process ends from outside and from within. A desktop logout ends us with
// SIGTERM, a terminal with SIGINT: both are an exit request with status 0.
#pragma once

#include <functional>

#include "base/result.hpp"

namespace velmorin::os {

// The first thing the process does: from now on SIGTERM and SIGINT no longer end it by
// themselves. One that comes before `on_exit_signals` is kept and handed to its callback then.
void hold_exit_signals();

// From now on SIGTERM and SIGINT call `on_signal` with the signal's number on the thread
// "velmorin-signals" (never inside the signal handler). A later call replaces the callback.
Result<void> on_exit_signals(std::function<void(int)> on_signal);

// Ends the process with `code` at once: standard output and error are flushed, the log file is
// written through already, and no static destructor runs under threads that are still alive.
[[noreturn]] void exit_now(int code);

}  // namespace velmorin::os
