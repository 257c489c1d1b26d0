// Small text rules of the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin::dictation {

// Whether `text` is empty once Unicode white space is trimmed from both ends. Texts are tested
// this way but always passed on untrimmed.
bool is_blank(std::string_view text);

// A sample count of 16 kHz audio as seconds with one decimal ("2.0").
std::string seconds_of(std::size_t samples);

}  // namespace velmorin::dictation
