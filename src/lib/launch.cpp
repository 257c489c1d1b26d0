/*
 * Chooses what the user sees at launch, at relaunch and on a menu click, from menu ids and two
 * facts in the settings: whether an account email is stored and whether onboarding is complete.
 * Opening the web app and fetching the bootstrap record are spawned on the runtime, so the entry
 * points return before that work ends. A web app that does not open leads to the main window
 * instead.
 */
#include "lib/launch.hpp"

#include "base/log.hpp"
#include "dictation/controller.hpp"
#include "dictation/finish.hpp"
#include "dictation/microphone.hpp"
#include "dictation/state.hpp"

namespace velmorin::lib {

namespace {

struct Account {
  bool signed_in = false;
  bool onboarded = false;
};

Account account_of(const dictation::AppState& state) {
  Account a;
  a.signed_in = state.settings.with([](const config::Settings& s) { return s.account_email.has_value(); });
  a.onboarded = state.settings.with([](const config::Settings& s) { return s.onboarding_complete; });
  return a;
}

// Spawned, not awaited, so a menu click returns at once. The task holds its own copy of the
// handle, which keeps the application alive until it ends.
void start_open_webapp(const ApplicationHandle& a, std::optional<std::string> page) {
  a->app->rt().spawn(open_webapp_at(a, std::move(page)));
}

}  // namespace

void route_on_launch(const ApplicationHandle& a, bool background) {
  auto account = account_of(*a->app->state);
  // A start at login shows no window even when sign-in or onboarding is unfinished; only a
  // signed-in account has its record fetched.
  if (background) {
    log::info(log::kLib, "started at login: staying in the tray");
    ui::on_main_hidden(*a->desktop);
    if (account.signed_in) a->app->rt().spawn(warm_bootstrap(a->app));
  } else if (!account.signed_in) {
    ui::show_main(a->desktop, "sign-in");
  } else if (!account.onboarded) {
    ui::show_main(a->desktop, "onboarding");
    a->app->rt().spawn(warm_bootstrap(a->app));
  } else {
    start_open_webapp(a, std::nullopt);
    a->app->rt().spawn(warm_bootstrap(a->app));
  }
  dictation::prepare_microphone(a->app);
}

void reopen(const ApplicationHandle& a) {
  auto account = account_of(*a->app->state);
  if (account.signed_in && account.onboarded) {
    start_open_webapp(a, std::nullopt);
  } else {
    // No page is named here, unlike at launch, where the missing step picks "sign-in" or
    // "onboarding".
    ui::show_main(a->desktop, std::nullopt);
  }
}

// The parameters are taken by value because the coroutine outlives the call that spawns it;
// references could dangle once it suspends.
rt::Task<void> open_webapp_at(ApplicationHandle a, std::optional<std::string> page) {
  bool opened = co_await a->parts->open_webapp(std::move(page));
  if (!opened) ui::show_main(a->desktop, "settings");
}

rt::Task<void> warm_bootstrap(dictation::AppHandle app) {
  co_await dictation::refresh_bootstrap(std::move(app), dictation::FetchFailure::Silent);
}

void on_menu(const ApplicationHandle& a, std::string_view id) {
  if (id == "open") {
    start_open_webapp(a, std::nullopt);
  } else if (id == "quit") {
    dictation::shutdown(a->app);
    a->parts->exit(0);
  } else if (id == "dictate") {
    dictation::start_with(a->app, true);
  } else if (id == "history") {
    start_open_webapp(a, "/dictations");
  } else if (id == "update") {
    ui::show_main(a->desktop, "update");
    a->parts->check_update();
  } else if (id == "settings") {
    ui::show_main(a->desktop, "settings");
  } else if (id == "permissions") {
    ui::show_main(a->desktop, "onboarding");
  }
}

}  // namespace velmorin::lib
