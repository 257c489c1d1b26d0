// What has the keyboard focus inside an application, asked through the accessibility bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace velmorin::os {

// The focused element: its role's name ("entry", "push button", …) and whether it is editable.
struct FocusedElement {
  std::string role;
  bool editable = false;
};
// The application answered that nothing in it has the focus.
struct NothingFocused {};
// The question could not be answered (no bus, no such application, no answer in time).
struct ProbeFailed {
  std::string why;
};

using Probed = std::variant<FocusedElement, NothingFocused, ProbeFailed>;

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Blocks at most about `limit`.
  virtual Probed probe(std::int64_t pid, std::chrono::milliseconds limit) = 0;
};

// Over the session's accessibility bus (AT-SPI), on a bus connection of its own that shares
// nothing with the toolkit's accessibility bridge; each call of a probe waits at most its limit.
std::shared_ptr<FocusProbe> create_focus_probe();

}  // namespace velmorin::os
