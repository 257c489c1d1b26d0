// The paste and the application in front over this desktop, as the program installs them into
// the engine's application handle.
#pragma once

#include <memory>

#include "dictation/app.hpp"
#include "os/clipboard.hpp"
#include "paste/paste.hpp"
#include "platform/x11/focus.hpp"

namespace velmorin::paste {

// The application in front as the engine asks for it.
class Front final : public dictation::FrontApp {
 public:
  explicit Front(std::shared_ptr<platform::x11::Focus> focus) : focus_(std::move(focus)) {}
  std::int64_t capture_focus() override { return focus_->capture_focus(); }
  std::string describe_focus(std::int64_t pid) override { return focus_->describe_focus(pid); }

 private:
  std::shared_ptr<platform::x11::Focus> focus_;
};

struct Desktop {
  std::shared_ptr<Paster> paste;
  std::shared_ptr<Front> front;
  // Null when the display has none; the program hands it to `store_at_exit`.
  std::shared_ptr<os::Clipboard> clipboard;
};

// `main` carries work to the thread that owns `clipboard` (made there by the toolkit's part
// of the platform layer). Without a clipboard every paste and copy fails at "opening the
// clipboard".
Desktop create_desktop(std::shared_ptr<dictation::MainThread> main,
                       std::shared_ptr<os::Clipboard> clipboard);

// On the main thread at exit: a restore still owed is made, then the text we own goes to a
// clipboard manager, when one runs.
void store_at_exit(const Desktop& desktop);

}  // namespace velmorin::paste
