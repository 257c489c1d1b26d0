// Text helpers shared by the modules that judge what a person said or typed.
#pragma once

#include <string_view>

namespace velmorin::text {

// `s` without Unicode white space (the White_Space property) at either end. Text that is not
// valid UTF-8 is trimmed only of the ASCII white space it starts or ends with.
std::string_view trim(std::string_view s);

// Nothing but Unicode white space (or nothing at all).
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace velmorin::text
