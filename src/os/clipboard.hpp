// The desktop's text clipboard (the CLIPBOARD selection). The toolkit owns it on its main
// thread: every call but `taken_elsewhere` is made there, and a caller on another thread
// carries it there and waits for the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/function.hpp"
#include "base/result.hpp"

namespace velmorin::os {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Asks for the clipboard's text. `done` runs later on the main thread with the text, or with
  // nothing when the clipboard holds no text (empty, an image, an owner that never answers).
  virtual void read_text(UniqueFunction<void(std::optional<std::string>)> done) = 0;
  // Takes the clipboard and serves `text` from now on, while the process runs.
  virtual Result<void> write_text(const std::string& text) = 0;
  // How many times another application has taken the clipboard from us. Any thread.
  virtual std::uint64_t taken_elsewhere() const = 0;
  // At exit: hands the text we own to a clipboard manager, when one runs.
  virtual void store() = 0;
};

}  // namespace velmorin::os
