#include "lib/events.hpp"

#include "base/log.hpp"
#include "dictation/controller.hpp"
#include "dictation/finish.hpp"
#include "lib/flags.hpp"
#include "lib/launch.hpp"
#include "lib/tray.hpp"
#include "os/signals.hpp"

namespace velmorin::lib {

void handle_window_event(const ApplicationHandle& a, os::Shell& shell, os::WindowEvent& event) {
  if (event.kind == os::WindowEventKind::Shown &&
      (event.window == ui::kMain || event.window == ui::kWebapp)) {
    install_app_menu(a);
    return;
  }
  if (event.kind != os::WindowEventKind::CloseRequested || !event.prevent) return;
  if (event.window != ui::kMain && event.window != ui::kWebapp) return;
  *event.prevent = true;
  if (auto w = shell.window(event.window)) (void)w->hide();
  if (event.window == ui::kMain || !ui::is_on_screen(*a->desktop, ui::kMain))
    ui::on_main_hidden(*a->desktop);
}

void handle_run_event(const ApplicationHandle& a, os::RunEvent& event,
                      const std::function<Result<void>()>& setup) {
  switch (event.kind) {
    case os::RunEvent::Kind::Ready:
      if (auto r = setup(); !r) {
        log::error(log::kLib, "could not start Velmorin Desktop: {}", r.error().chain());
        os::exit_now(1);
      }
      break;
    case os::RunEvent::Kind::Reopen:
      reopen(a);
      if (has_flag(event.args, kDictateFlag)) dictation::start_with(a->app, true);
      break;
    case os::RunEvent::Kind::ExitRequested:
      // Every exit asked here carries its code (Quit and the exit signals ask for 0).
      dictation::shutdown(a->app);
      break;
    case os::RunEvent::Kind::Exit:
      break;
  }
}

}  // namespace velmorin::lib
