// A window manager on the test X server, for tests that need a desktop's focus rules
// (`_NET_ACTIVE_WINDOW`, activation by client message). Started privately and ended by its
// process id; when one already runs, that one is used.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"

namespace velmorin::test {

class WindowManager {
 public:
  static Result<std::unique_ptr<WindowManager>> start();

 private:
  std::optional<Program> openbox_;
};

}  // namespace velmorin::test
