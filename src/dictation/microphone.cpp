/*
 * Moves a microphone through two slots of the shared state: opened but idle in `ready`, then
 * started in `warm`. A key press takes the idle one and starts it on its own thread, a starting
 * dictation claims the outcome, and a reaper thread closes an unclaimed one and asks for a new
 * idle one. Each slot records the device id it was opened for, and its capture is handed on only
 * when that id equals the wanted one. Dropping a slot's value is what closes its device.
 */
#include "dictation/microphone.hpp"

#include <thread>

#include "base/log.hpp"
#include "dictation/state.hpp"

namespace velmorin::dictation {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::dictation";

std::optional<std::string> chosen_microphone(const AppState& state) {
  return state.settings.with([](const config::Settings& s) -> std::optional<std::string> {
    // None stands for the system default, so it is a valid choice and not a failure.
    if (!s.microphone) return std::nullopt;
    return s.microphone->id;
  });
}

// Two optional ids name the same device when both are none or both are equal.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

Result<audio::Capture> open_afresh(const std::optional<std::string>& wanted) {
  auto prepared = VTRY(audio::Capture::prepare(wanted));
  return std::move(prepared).start();
}

void prepare_body(AppHandle app, std::optional<std::string> device) {
  AppState& state = *app->state;
  auto prepared = audio::Capture::prepare(device);
  // Cleared before the outcome is looked at, so a failed attempt does not block the next one.
  state.preparing = false;
  if (!prepared) {
    log::warn(kTarget, "could not prepare the microphone ahead of time: {}",
              prepared.error().chain());
    return;
  }
  if (state.busy()) return;  // the dictation opened its own; this one closes here
  // Declared outside the lambda so that a displaced microphone closes after the `ready` lock is
  // released. The new entry keeps the id it was opened for, so a setting changed meanwhile is
  // caught when the entry is taken.
  std::optional<Ready> old;
  state.ready.with([&](std::optional<Ready>& slot) {
    old = std::move(slot);
    slot = Ready{std::move(device), prepared.take()};
  });
}

}  // namespace

void warm_microphone(const AppHandle& app) {
  AppState& state = *app->state;
  if (state.busy()) return;
  auto device = chosen_microphone(state);
  // The `warm` lock covers both the test and the fill, so two quick presses cannot open two
  // captures. `take_prepared` locks `ready` inside it, which is the permitted order.
  bool started = state.warm.with([&](std::optional<Warm>& warm) {
    // With the default timings the deadline is 1600 ms after the press. The reaper looks about
    // every 150 ms, so it closes an unclaimed capture at its eleventh look, near 1650 ms.
    auto deadline = state.clock().steady() + state.timings().warm_deadline;
    if (warm) {
      // A later press (the second of a double tap, say) keeps the one being opened alive.
      warm->deadline = deadline;
      return false;
    }
    auto [tx, rx] = rt::oneshot<Result<audio::Capture>>();
    auto ready = take_prepared(state, device);
    auto thread = state.spawn()(
        "velmorin-warm", [tx = std::move(tx), ready = std::move(ready), device]() mutable {
          // Unclaimed (or claimed for another device), the receiver is gone and the capture
          // closes with the outcome dropped here.
          tx.send(start_or_open(std::move(ready), device));
        });
    if (!thread) {
      log::warn(kTarget, "could not open the microphone ahead of the gesture: {}",
                thread.error().chain());
      return false;
    }
    // The thread may already have finished by now; its outcome reaches the claimer through `rx`,
    // so the order does not matter.
    warm = Warm{device, std::move(rx), deadline};
    return true;
  });
  if (!started) return;
  auto reaper = state.spawn()("velmorin-warm-reaper", [app] { reap_warm(app); });
  if (!reaper)
    log::warn(kTarget, "could not watch the warm microphone: {}", reaper.error().chain());
}

void reap_warm(AppHandle app) {
  AppState& state = *app->state;
  for (;;) {
    std::this_thread::sleep_for(state.timings().reaper_period);
    bool claimed = false;
    std::optional<Warm> expired;
    state.warm.with([&](std::optional<Warm>& warm) {
      // An empty slot means that a start claimed the capture or another reaper expired it. Either
      // way this thread has nothing left to close.
      if (!warm) {
        claimed = true;
        return;
      }
      if (state.clock().steady() < warm->deadline) return;
      // Moved out under the lock, so a claim sees either the whole entry or none, while the device
      // itself is closed after the lock is released.
      expired = std::move(warm);
      warm.reset();
    });
    if (claimed) return;
    if (!expired) continue;
    expired.reset();  // closes the capture, delivered or not
    // The press used up any prepared microphone, so one is asked for again, after the expired
    // capture has let go of its device.
    prepare_microphone(app);
    return;
  }
}

Result<audio::Capture> claim_microphone(AppState& state, const std::optional<std::string>& wanted) {
  auto warm = state.warm.take();
  // No press left a capture here, or the reaper has closed it, so the start falls back to the
  // prepared microphone and then to a fresh one.
  if (!warm) return start_or_open(take_prepared(state, wanted), wanted);
  if (!same_device(warm->device, wanted)) {
    log::info(kTarget, "the microphone changed while the key was down; opening the chosen one");
    warm.reset();
    return start_or_open(take_prepared(state, wanted), wanted);
  }
  auto outcome = warm->rx.recv_blocking_for(state.timings().claim_wait);
  // The outcome may be an error, which is returned as it is: the warm thread has already tried a
  // fresh open before reporting one.
  if (outcome) return std::move(*outcome);
  log::warn(kTarget, "the microphone opened on the key press was not ready; opening another");
  warm.reset();  // a capture the warm thread delivers later is closed
  return open_afresh(wanted);
}

std::optional<Ready> take_prepared(AppState& state, const std::optional<std::string>& wanted) {
  return state.ready.with([&](std::optional<Ready>& slot) -> std::optional<Ready> {
    std::optional<Ready> ready = std::move(slot);
    // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
    slot.reset();
    if (ready && same_device(ready->device, wanted)) return ready;
    return std::nullopt;  // a mismatched one closes here, with the lock held
  });
}

Result<audio::Capture> start_or_open(std::optional<Ready> ready,
                                     const std::optional<std::string>& wanted) {
  if (ready) {
    // Starting consumes the prepared microphone, so after a failure the only way on is a fresh
    // open, whose error is the one the caller gets.
    auto started = std::move(ready->prepared).start();
    if (started) return started;
    log::warn(kTarget, "the prepared microphone would not start: {}", started.error().chain());
  }
  return open_afresh(wanted);
}

void prepare_microphone(const AppHandle& app) {
  AppState& state = *app->state;
  if (state.busy()) return;
  std::optional<std::string> device;
  bool onboarded = state.settings.with([&](const config::Settings& s) {
    if (s.microphone) device = s.microphone->id;
    return s.onboarding_complete;
  });
  if (!onboarded) return;
  bool have = state.ready.with([&](std::optional<Ready>& slot) {
    if (slot && same_device(slot->device, device)) return true;
    slot.reset();  // one for another device closes here
    return false;
  });
  if (have) return;
  // The exchange lets one caller through. From here the flag is cleared by `prepare_body`, or
  // below when its thread does not start; otherwise no later preparation could run.
  if (state.preparing.exchange(true)) return;  // a prepare thread is running
  auto thread = state.spawn()("velmorin-prepare", [app, device] { prepare_body(app, device); });
  if (!thread) {
    state.preparing = false;
    log::warn(kTarget, "could not prepare the microphone: {}", thread.error().chain());
  }
}

}  // namespace velmorin::dictation
