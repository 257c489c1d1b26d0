// Whether the bar's template picker is open. The bar page reports it ("set_picker_open"); the
// keyboard tap reads it, so that Escape closes the picker before it cancels anything.
#pragma once

#include <atomic>

namespace velmorin::overlay {

inline std::atomic<bool> PICKER_OPEN{false};

}  // namespace velmorin::overlay
