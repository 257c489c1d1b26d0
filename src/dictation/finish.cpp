#include "dictation/finish.hpp"

#include "base/log.hpp"
#include "dictation/delivery.hpp"
#include "dictation/engine.hpp"
#include "dictation/microphone.hpp"
#include "dictation/state.hpp"
#include "stream/stream.hpp"

namespace velmorin::dictation {

namespace {

// The rest of a finish once its number is drawn and the dictation (if any) taken out.
void finish_taken(AppHandle app, bool deliver_it, std::uint64_t id, std::optional<Active> active) {
  auto& state = *app->state;
  if (!active) {
    log::info(kTarget, "finish (deliver {}): nothing on the air", deliver_it);
    state.stop_pending.store(false);
    app->bar->hide();
    emit_state(*app, Status::Idle);
    prepare_microphone(app);
    return;
  }
  log::info(kTarget, "finish: {}", deliver_it ? "delivering" : "discarding");
  if (deliver_it) {
    const bool live = active->handle && active->handle->is_live();
    emit_state(*app, Status::Processing,
               live ? std::optional<std::string>(kFinishing) : std::nullopt);
    Turn turn = link_turn(state);
    active->paused.reset();
    // The account it was made in: its uploads go to that account or nowhere.
    const auto epoch = state.account_epoch();
    auto& runtime = app->rt();
    // Taken here, before the task runs, so that an exit asked next already waits for it.
    auto hold = state.in_delivery.hold();
    runtime.spawn(dictation::deliver(std::move(app), std::move(turn), std::move(active->capture),
                                     std::move(active->handle), std::move(active->recording), id,
                                     active->latched, active->focus, epoch, std::move(hold)));
    return;
  }
  // Closing the capture and releasing the handle ends the recogniser without a final text.
  active.reset();
  play(*app, sounds::Sound::Discard);
  app->bar->hide();
  emit_state(*app, Status::Idle);
  prepare_microphone(app);
}

}  // namespace

void finish(AppHandle app, bool deliver_it) {
  auto& state = *app->state;
  std::uint64_t id = 0;
  // The number is drawn under the `active` lock, where a failure or a copy offer tests its own
  // number and shows itself in one step.
  auto active = state.active.with([&](std::optional<Active>& a) {
    id = ++state.generation;
    std::optional<Active> out = std::move(a);
    a.reset();
    return out;
  });
  finish_taken(std::move(app), deliver_it, id, std::move(active));
}

void finish_recording(AppHandle app, const std::shared_ptr<Recording>& recording) {
  auto& state = *app->state;
  std::uint64_t id = 0;
  auto active = state.active.with([&](std::optional<Active>& a) -> std::optional<Active> {
    if (!a || a->recording != recording) return std::nullopt;
    id = ++state.generation;
    std::optional<Active> out = std::move(a);
    a.reset();
    return out;
  });
  if (!active) return;  // that dictation has ended already; a newer one is not this one's
  finish_taken(std::move(app), true, id, std::move(active));
}

bool cancel(const AppHandle& app) {
  auto& state = *app->state;
  const bool active = state.active.with([](const std::optional<Active>& a) { return a.has_value(); });
  if (!active && !state.starting.load()) return false;
  (void)app->main->post([app] { finish(app, false); });
  return true;
}

void set_paused(const AppHandle& app, bool paused) {
  app->state->active.with([&](std::optional<Active>& a) {
    if (a && a->paused) a->paused->store(paused);
  });
  emit_state(*app, paused ? Status::Paused : Status::Listening);
}

void shutdown(const AppHandle& app) {
  app->state->active.with([](std::optional<Active>& a) { a.reset(); });
}

bool delivering(const AppHandle& app) { return app->state->in_delivery.held(); }

rt::Task<bool> settle(AppHandle app, rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool in_time = true;
  if (auto settled = app->state->in_delivery.settled()) {
    auto done = settled->recv();
    in_time = (co_await rt::timeout(limit, std::move(done))).has_value();
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (app->paste && left > rt::Duration::zero()) {
    auto job = rt::blocking([paste = app->paste, left] { paste->settle(left); });
    co_await std::move(job);
  }
  co_return in_time && std::chrono::steady_clock::now() < deadline;
}

Result<bool> copy_last(const AppHandle& app) {
  auto text = app->state->last_text.take();
  if (!text) return false;
  VTRY(app->paste->copy_only(*text));
  log::info(kTarget, "copied the last dictation to the clipboard from the bar");
  return true;
}

}  // namespace velmorin::dictation
