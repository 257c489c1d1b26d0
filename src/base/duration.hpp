// Durations as the program writes them in log lines: a number of seconds followed directly
// by "s" ("20s", "1.2s", "0.05s"), without trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace velmorin {

std::string seconds_text(std::chrono::nanoseconds d);

}  // namespace velmorin
