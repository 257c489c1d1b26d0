#include "paste/desktop.hpp"

#include "base/log.hpp"
#include "os/focus_probe.hpp"
#include "os/front_app.hpp"
#include "os/keystroke.hpp"

namespace velmorin::paste {

Desktop create_desktop(std::shared_ptr<dictation::MainThread> main) {
  Desktop d;
  auto clipboard = os::create_clipboard();
  if (clipboard)
    d.clipboard = clipboard.take();
  else
    log::warn(kTarget, "paste: no clipboard: {}", clipboard.error().chain());
  d.front = std::make_shared<platform::macos::Focus>(os::create_front_apps(), os::create_focus_probe());
  d.paste = Paster::create(Ports{std::move(main), d.clipboard, os::create_keystroke(), d.front, nullptr});
  return d;
}

void store_at_exit(const Desktop& desktop) {
  if (desktop.clipboard) desktop.clipboard->store();
}

}  // namespace velmorin::paste
