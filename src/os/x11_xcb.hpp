// What the layer's XCB code shares.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace velmorin::os {

// EWMH's source indication of a pager: the window manager brings the window forward without
// weighing it against the user's recent input, as it would for an application's own request.
inline constexpr std::uint32_t kSourcePager = 2;

// An XCB reply or error, which the caller frees with free().
template <class R>
struct Freed {
  R* r = nullptr;
  ~Freed() { std::free(r); }
  R* operator->() const { return r; }
  explicit operator bool() const { return r != nullptr; }
};

}  // namespace velmorin::os
