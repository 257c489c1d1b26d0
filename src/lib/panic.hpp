// The process-wide handler of fatal internal errors: every one is logged at error level
// ("panic: {}") before the default handling runs.
#pragma once

namespace velmorin::lib {

// Installs `log_panic` as the terminate handler, keeping the one before it to chain to.
void install_panic_hook();

// Logs the fatal error (the exception in flight, when there is one), then calls the previous
// handler.
[[noreturn]] void log_panic();

}  // namespace velmorin::lib
