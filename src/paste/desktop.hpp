// The paste and the application in front over this desktop, as the program installs them into
// the engine's application handle.
#pragma once

#include <memory>

#include "dictation/app.hpp"
#include "os/clipboard.hpp"
#include "paste/paste.hpp"
#include "platform/macos/focus.hpp"

namespace velmorin::paste {

struct Desktop {
  std::shared_ptr<Paster> paste;
  std::shared_ptr<platform::macos::Focus> front;
  // Null when the display has none; the program hands it to `store_at_exit`.
  std::shared_ptr<os::Clipboard> clipboard;
};

// On the main thread, once the toolkit is set up; `main` carries work to that thread. A
// desktop without a clipboard still gives a paste, whose every call fails at "opening the
// clipboard".
Desktop create_desktop(std::shared_ptr<dictation::MainThread> main);

// On the main thread at exit: the text we own goes to a clipboard manager, when one runs.
void store_at_exit(const Desktop& desktop);

}  // namespace velmorin::paste
