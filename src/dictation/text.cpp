/*
 * Formats sample counts for the logs: 24000 samples give "1.5".
 */
#include "dictation/text.hpp"

#include <fmt/format.h>

namespace velmorin::dictation {

std::string seconds_of(std::size_t samples) {
  return fmt::format("{:.1f}", static_cast<double>(samples) / 16000.0);
}

}  // namespace velmorin::dictation
