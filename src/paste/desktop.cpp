/*
 * Builds the paster and the view of the application in front around one shared focus object, and
 * at exit pays back any owed clipboard text before storing.
 */
#include "paste/desktop.hpp"

#include "os/focus_probe.hpp"
#include "os/front_app.hpp"
#include "os/keystroke.hpp"

namespace velmorin::paste {

Desktop create_desktop(std::shared_ptr<dictation::MainThread> main,
                       std::shared_ptr<os::Clipboard> clipboard) {
  Desktop d;
  d.clipboard = std::move(clipboard);
  auto focus = std::make_shared<platform::x11::Focus>(os::create_front_apps(), os::create_focus_probe());
  d.front = std::make_shared<Front>(focus);
  // The clipboard is copied here, not moved, since store_at_exit still needs it from the returned
  // Desktop.
  d.paste = Paster::create(Ports{std::move(main), d.clipboard, os::create_keystroke(), focus, nullptr});
  return d;
}

void store_at_exit(const Desktop& desktop) {
  if (desktop.paste) desktop.paste->restore_at_exit();
  if (desktop.clipboard) desktop.clipboard->store();
}

}  // namespace velmorin::paste
