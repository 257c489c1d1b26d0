/*
 * Logs a fatal error from the terminate handler, then chains to the handler installed before.
 */
#include "lib/panic.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "base/log.hpp"

namespace velmorin::lib {

namespace {
std::terminate_handler g_previous = nullptr;

std::string describe(std::exception_ptr e) {
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}
}  // namespace

void install_panic_hook() {
  auto previous = std::set_terminate(log_panic);
  // On a second install the handler returned is `log_panic` itself; keeping it would make
  // `log_panic` call itself endlessly.
  if (previous != log_panic) g_previous = previous;
}

void log_panic() {
  log::error(log::kLib, "panic: {}", describe(std::current_exception()));
  if (g_previous) g_previous();
  // Reached when there was no earlier handler or it returned, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace velmorin::lib
