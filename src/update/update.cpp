#include "update/update.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bridge/router.hpp"
#include "dictation/delivery.hpp"
#include "dictation/state.hpp"

namespace velmorin::update {

namespace {

using selfupdate::Failure;
using selfupdate::Release;

rt::Task<void> pause(const App& app, std::chrono::nanoseconds d) {
  const auto wait = std::chrono::duration_cast<rt::Duration>(d);
  if (app.sleeper) {
    co_await app.sleeper->sleep(wait);
  } else {
    co_await rt::sleep(wait);
  }
}

std::string progress_payload(std::uint64_t so_far, std::optional<std::uint64_t> total) {
  json::Value v = json::Value::array({so_far, total ? json::Value(*total) : json::Value(nullptr)});
  return json::compact(v);
}

std::vector<std::string> restart_arguments(const App& app) {
  // The new program must not start a dictation of its own.
  std::vector<std::string> args;
  for (const auto& a : app.arguments)
    if (a != dictation::kDictateFlag && a != kUpdatedFlag) args.push_back(a);
  args.emplace_back(kUpdatedFlag);
  return args;
}

bool started_by_update(const App& app) {
  return std::find(app.arguments.begin(), app.arguments.end(), kUpdatedFlag) != app.arguments.end();
}

// A crash between writing the new program and renaming it leaves a program-sized hidden file.
rt::Task<void> sweep(AppHandle app) {
  auto updater = app->plugin->updater();
  if (!updater) co_return;
  try {
    auto job = rt::blocking([program = (*updater)->program()] {
      return selfupdate::sweep_leftovers(program);
    });
    for (const auto& path : co_await std::move(job))
      log::info(kTarget, "removed an unfinished update: {}", path.string());
  } catch (const rt::BlockingJobFailed&) {
    // Left for the next start.
  }
}

// On the main thread, where a finishing dictation takes its place in the paste order in one
// step: while no dictation is under way, a turn behind every delivery now in flight.
rt::Task<std::optional<dictation::Turn>> join_paste_order(AppHandle app) {
  auto [tx, rx] = rt::oneshot<std::optional<dictation::Turn>>();
  auto link = [state = app->state](rt::OneshotSender<std::optional<dictation::Turn>> out) {
    // Built in place: g++ 12 under ASan sees a temporary optional as maybe uninitialised.
    std::optional<dictation::Turn> turn;
    if (!state->busy()) turn.emplace(dictation::link_turn(*state));
    out.send(std::move(turn));
  };
  auto shared_tx = std::make_shared<decltype(tx)>(std::move(tx));
  auto posted = app->main ? app->main->post([link, shared_tx] { link(std::move(*shared_tx)); })
                          : Result<void>(Error("no main thread"));
  if (!posted) link(std::move(*shared_tx));
  auto got = co_await rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Waits until no dictation is active or starting and every finished one has been delivered.
// The turn it gives holds back any dictation finished later until the restart ends the process.
rt::Task<dictation::Turn> wait_for_engine(AppHandle app) {
  auto& state = *app->state;
  for (;;) {
    while (state.busy()) co_await pause(*app, app->timings.idle_poll);
    const auto generation = state.generation.load();
    auto turn = co_await join_paste_order(app);
    if (!turn) {
      co_await pause(*app, app->timings.idle_poll);
      continue;
    }
    if (turn->previous) {
      auto before = turn->previous->recv();
      (void)co_await std::move(before);
      turn->previous.reset();
    }
    if (!state.busy() && state.generation.load() == generation) co_return std::move(*turn);
    // A dictation began meanwhile: let it through and wait for it as well.
  }
}

// `reason` as a sentence of its own: a capital first letter and a full stop.
std::string sentence(std::string reason) {
  if (reason.empty()) return reason;
  char& first = reason.front();
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  const char last = reason.back();
  if (last != '.' && last != '!' && last != '?') reason.push_back('.');
  return reason;
}

// Kept before the flag is cleared, so that a page that sees no install running sees why.
void keep_failure(const App& app, bool on_its_own, const std::string& version,
                  const std::string& text) {
  if (on_its_own) app.pending->failed_install.set(FailedInstall{version, text});
}

Result<void> failed(const App& app, bool on_its_own, const Release& release,
                    const Failure& failure) {
  auto text = explain(failure);
  keep_failure(app, on_its_own, release.version.to_string(), text);
  app.pending->installing.store(false);
  log::error(kTarget, "could not install the update: {}", failure.error.chain());
  return Error(std::move(text));
}

std::optional<std::string> pending_version(const App& app) {
  return app.pending->update.with([](const std::optional<Release>& u) {
    return u ? std::optional<std::string>(u->version.to_string()) : std::nullopt;
  });
}

// Keeps what a check found (a failed check counts as none) and retitles the tray.
std::optional<std::string> keep_check(const App& app, Result<std::optional<Release>> checked) {
  auto& pending = *app.pending;
  std::optional<Release> found;
  if (checked) {
    pending.last_error.set(std::nullopt);
    found = checked.take();
  } else {
    log::warn(kTarget, "could not check for updates: {}", checked.error().chain());
    pending.last_error.set(checked.error().message());
  }
  std::optional<std::string> version;
  if (found) version = found->version.to_string();
  pending.update.set(std::move(found));
  retitle_tray(app, version);
  return version;
}

}  // namespace

json::Ordered UpdateView::to_json() const {
  json::Ordered o;
  o["available"] = available;
  o["version"] = version;
  o["current_version"] = current_version;
  o["notes"] = json::or_null(notes);
  o["installing"] = installing;
  o["error"] = json::or_null(error);
  o["install_error"] = json::or_null(install_error);
  return o;
}

rt::Task<void> watch(AppHandle app, bool may_install) {
  co_await sweep(app);
  // However the manifest reads, an update never restarts the program into another at once.
  may_install = may_install && !started_by_update(*app);
  co_await pause(*app, app->timings.first_check);
  bool first = true;
  for (;;) {
    auto version = co_await refresh(app);
    if (first && may_install && version && !dismissed(*app, *version) && !app->state->busy()) {
      if (app->windows) app->windows->show_main(std::string(kRoute));
      auto installed = co_await install_on_its_own(app);
      if (!installed) log::warn(kTarget, "auto-update on launch failed: {}", installed.error().message());
    }
    first = false;
    co_await pause(*app, app->timings.period);
  }
}

rt::Task<std::optional<std::string>> refresh(AppHandle app) {
  if (app->pending->installing.load()) co_return pending_version(*app);
  auto updater = app->plugin->updater();
  if (!updater) co_return keep_check(*app, std::move(updater).error());
  auto check = (*updater)->check();
  co_return keep_check(*app, co_await std::move(check));
}

rt::Task<void> open(AppHandle app) {
  (void)co_await refresh(app);
  if (app->pages) (void)app->pages->emit(bridge::kNavigateEvent, "\"update\"");
}

namespace {

rt::Task<Result<void>> install_as(AppHandle app, bool on_its_own) {
  auto& pending = *app->pending;
  if (app->state->busy()) co_return Error(std::string(kBusyText));
  auto release = pending.update.get();
  if (!release) co_return Error(std::string(kNothingText));
  if (pending.installing.exchange(true)) co_return Error(std::string(kDownloadingText));
  pending.failed_install.set(std::nullopt);

  auto made = app->plugin->updater();
  if (!made) co_return failed(*app, on_its_own, *release, Failure{std::move(made).error()});
  std::shared_ptr<selfupdate::Updater> updater = made.take();

  auto so_far = std::make_shared<std::atomic<std::uint64_t>>(0);
  selfupdate::Progress progress = [pages = app->pages, so_far](
                                      std::uint64_t chunk, std::optional<std::uint64_t> total) {
    const auto n = so_far->fetch_add(chunk) + chunk;
    if (pages) (void)pages->emit(kProgressEvent, progress_payload(n, total));
  };
  auto download = updater->download(*release, std::move(progress));
  auto bytes = co_await std::move(download);
  if (!bytes) co_return failed(*app, on_its_own, *release, Failure{std::move(bytes).error()});
  log::info(kTarget, "update downloaded, installing");
  auto put = updater->install(*release, bytes.take());
  auto refused = co_await std::move(put);
  if (refused) co_return failed(*app, on_its_own, *release, *refused);

  // The new program is in place; a dictation begun during the download is delivered first.
  auto waiting = wait_for_engine(app);
  dictation::Turn held = co_await std::move(waiting);
  log::info(kTarget, "updated to {}, restarting", release->version.to_string());
  std::fflush(nullptr);
  auto restarted = app->restarter->restart(restart_arguments(*app));
  if (!restarted) {
    auto text = fmt::format(
        "The update was installed, but Velmorin could not restart: {}. Start it again to finish.",
        restarted.error().message());
    keep_failure(*app, on_its_own, release->version.to_string(), text);
    pending.installing.store(false);
    log::error(kTarget, "could not install the update: {}", text);
    co_return Error(std::move(text));
  }
  co_return ok();
}

}  // namespace

rt::Task<Result<void>> install(AppHandle app) { return install_as(std::move(app), false); }

rt::Task<Result<void>> install_on_its_own(AppHandle app) {
  auto installed = co_await install_as(app, true);
  // The page learns of an install it did not start from progress events alone: it is sent to
  // the update view again, which paints the failure from the status record.
  if (!installed && app->pending->failed_install.get() && app->pages)
    (void)app->pages->emit(bridge::kNavigateEvent, "\"update\"");
  co_return installed;
}

UpdateView status(const App& app) {
  auto& pending = *app.pending;
  return pending.update.with([&](const std::optional<Release>& u) {
    UpdateView v;
    v.installing = pending.installing.load();
    if (u) {
      v.available = true;
      v.version = u->version.to_string();
      v.current_version = u->current_version.to_string();
      v.notes = u->notes;
      if (!v.installing) {
        auto failed = pending.failed_install.get();
        if (failed && failed->version == v.version) v.install_error = std::move(failed->text);
      }
    } else {
      v.version = app.version.to_string();
      v.current_version = v.version;
      v.error = pending.last_error.get();
    }
    return v;
  });
}

void dismiss(const App& app) {
  auto version = pending_version(app);
  if (!version) return;
  app.state->settings.with([&](config::Settings& s) { s.dismissed_update = *version; });
  dictation::persist_settings(*app.state);
}

bool dismissed(const App& app, std::string_view version) {
  return app.state->settings.with([&](const config::Settings& s) {
    return s.dismissed_update && *s.dismissed_update == version;
  });
}

std::string explain(const Failure& failure) {
  if (failure.permission_denied) {
    const std::string place =
        failure.folder.empty() ? std::string("its folder") : failure.folder.string();
    return fmt::format("Velmorin could not replace itself in {}. Download the latest version from {} instead.",
                       place, kWebSite);
  }
  return fmt::format("The update could not be installed. {}", sentence(failure.error.message()));
}

void retitle_tray(const App& app, const std::optional<std::string>& version) {
  auto item = app.pending->tray_item.get();
  if (!item) return;
  std::string title = version ? fmt::format("Update to {}\u2026", *version) : "Check for updates\u2026";
  if (!app.main) return;
  (void)app.main->post([item = std::move(item), title = std::move(title)] {
    (void)item->set_title(title);
  });
}

void adopt_tray_item(const App& app, std::shared_ptr<TrayItem> item) {
  app.pending->tray_item.set(std::move(item));
}

}  // namespace velmorin::update
