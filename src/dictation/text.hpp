// Small text rules of the engine. Blank texts (base/text.hpp) are tested, never trimmed: a text
// is always passed on as it came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin::dictation {

// A sample count of 16 kHz audio as seconds with one decimal ("2.0").
std::string seconds_of(std::size_t samples);

}  // namespace velmorin::dictation
