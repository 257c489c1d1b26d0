// The desktop's web browser.
#pragma once

#include <string>

#include "base/result.hpp"

namespace velmorin::os {

// Hands an http or https address to the desktop's default handler of its scheme and does not
// wait for it. Fails for any other address, when no handler is set, or when it cannot start.
Result<void> open_in_browser(const std::string& url);

}  // namespace velmorin::os
