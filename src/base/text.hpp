// Text helpers shared by the modules that judge what a person said or typed.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmorin::text {

// `s` without Unicode white space (the White_Space property) at either end. Text that is not
// valid UTF-8 is trimmed only of the ASCII white space it starts or ends with.
std::string_view trim(std::string_view s);

// The length (1 to 4) of the well-formed UTF-8 sequence `s` starts with; 0 when it starts with
// none (or is empty): overlong forms, surrogates and code points past U+10FFFF are not.
std::size_t utf8_sequence(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// Nothing but Unicode white space (or nothing at all).
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace velmorin::text
