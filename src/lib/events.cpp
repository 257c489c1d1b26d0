#include "lib/events.hpp"

#include "base/duration.hpp"
#include "base/log.hpp"
#include "dictation/controller.hpp"
#include "dictation/finish.hpp"
#include "lib/flags.hpp"
#include "lib/launch.hpp"
#include "lib/tray.hpp"
#include "os/signals.hpp"

namespace velmorin::lib {

namespace {

rt::Task<void> exit_once_delivered(ApplicationHandle a, int code) {
  auto settled = dictation::settle(a->app, kExitGrace);
  if (co_await std::move(settled)) {
    log::info(log::kLib, "exit: the dictation is delivered; leaving");
  } else {
    log::warn(log::kLib, "exit: the dictation being delivered has not finished after {}; leaving",
              seconds_text(kExitGrace));
  }
  if (auto posted = a->app->main->post([a, code] { a->parts->exit(code); }); !posted)
    log::warn(log::kLib, "could not get onto the main thread: {}", posted.error().chain());
}

}  // namespace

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
      // A later launch that asks to dictate wants the dictation, not a window over the text it is
      // meant for; one not signed in is still shown the main window by the dictation's start.
      if (has_flag(event.args, dictation::kDictateFlag))
        dictation::start_with(a->app, true);
      else
        reopen(a);
      break;
    case os::RunEvent::Kind::ExitRequested:
      // Every exit asked here carries its code (Quit and the exit signals ask for 0).
      dictation::shutdown(a->app);
      if (event.prevent && dictation::delivering(a->app) && !a->app->state->leaving.exchange(true)) {
        *event.prevent = true;
        log::info(log::kLib, "exit: a finished dictation is still being delivered; leaving once it is");
        a->app->rt().spawn(exit_once_delivered(a, event.code));
      }
      break;
    case os::RunEvent::Kind::Exit:
      break;
  }
}

}  // namespace velmorin::lib
