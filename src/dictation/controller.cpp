/*
 * Turns hotkey gestures into the start and end of a dictation. `start_with` claims the `starting`
 * flag, draws an id from `generation` and spawns `begin`, which opens recogniser and microphone
 * and stores the dictation in `active`. Since a start can be overtaken while it waits, later steps
 * compare their id with the shared counters before they act. The sinks made at the end of the file
 * carry audio into the recording and the recogniser, and recognised lines to the pages.
 */
#include "dictation/controller.hpp"

#include "api/client.hpp"
#include "base/co_result.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "dictation/credentials.hpp"
#include "dictation/engine.hpp"
#include "dictation/finish.hpp"
#include "dictation/microphone.hpp"
#include "stream/stream.hpp"

namespace velmorin::dictation {

namespace {

bool is_active(const AppState& state) {
  return state.active.with([](const std::optional<Active>& a) { return a.has_value(); });
}

// Reports a failed start, leaves the error up for `error_display` and then returns the bar to
// idle.
rt::Task<void> show_start_error(AppHandle app, std::uint64_t id, Error error) {
  auto& state = *app->state;
  log::error(kTarget, "could not start dictation: {}", error.chain());
  play(*app, sounds::Sound::Error);
  emit_state(*app, Status::Error, error.message());
  // The account can be gone even though `start_with` found one: `access_token` forgets it when the
  // saved sign-in cannot be read.
  if (!state.settings.with([](const config::Settings& s) { return s.account_email.has_value(); }))
    app->windows->show_main(std::string("sign-in"));
  co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(state.timings().error_display));
  // The bar belongs to the main thread.
  (void)app->main->post([app, id] {
    auto& s = *app->state;
    // A newer start has raised `generation` and owns the bar now: if start 4 failed and 5 is under
    // way, hiding it here would take it from 5.
    if (s.generation.load() != id || is_active(s)) return;
    app->bar->hide();
    emit_state(*app, Status::Idle);
  });
}

rt::Task<void> start_task(AppHandle app, std::int64_t focus, std::uint64_t id, bool latched) {
  auto begun = co_await begin(app, focus, id, latched);
  // Cleared only after `begin` has stored the dictation, so a successful start leaves no gap in
  // which neither `starting` nor `active` is set. It comes before the error display, so a new
  // attempt need not wait for that.
  app->state->starting.store(false);
  if (!begun) co_await show_start_error(std::move(app), id, begun.error());
}

}  // namespace

// The starter `begin` uses, replaceable through the seam. It is allocated once and never
// destroyed, so it stays usable while the process exits.
Seam<RecogniserStarter>& recogniser_starter() {
  static auto* seam = new Seam<RecogniserStarter>(
      [](const AppHandle& app, std::string language, stream::LineSink on_line) {
        return stream::start(std::move(language), stt_credentials(app), std::move(on_line));
      });
  return *seam;
}

// Maps a gesture to a start or a finish. Holding dictates until release; a double tap starts a
// latched dictation that outlives a release, and a tap or another double tap ends whatever is
// running or starting.
void on_gesture(const AppHandle& app, hotkey::Gesture gesture) {
  using hotkey::Gesture;
  auto& state = *app->state;
  struct Seen {
    bool active = false;
    bool latched = false;
    bool pending_set = false;
  };
  // A hold release during a start is handed over under the `active` lock, the lock under which
  // the start stores its dictation and takes `stop_pending`: the release cannot fall between.
  Seen seen = state.active.with([&](const std::optional<Active>& a) {
    Seen s{a.has_value(), a && a->latched, false};
    if (gesture == Gesture::HoldEnd && !s.active && state.starting.load()) {
      state.stop_pending.store(true);
      s.pending_set = true;
    }
    return s;
  });
  const bool starting = state.starting.load();
  log::info(kTarget, "gesture {}: active {}, starting {}", hotkey::name(gesture), seen.active,
            starting);
  switch (gesture) {
    case Gesture::HoldStart:
      if (!seen.active && !starting) start_with(app, false);
      break;
    case Gesture::HoldEnd:
      // A release during a start does not get here; it was left in `stop_pending` above.
      if (seen.active && !seen.latched) finish(app, true);
      break;
    case Gesture::DoubleTap:
      if (seen.active || starting)
        finish(app, true);
      else
        start_with(app, true);
      break;
    case Gesture::Tap:
      if (seen.active || starting) finish(app, true);
      break;
  }
}

// Starts a dictation unless the account, the onboarding or another dictation stands in the way.
// The refusals come before the id is drawn, so they leave a running dictation untouched.
void start_with(AppHandle app, bool latched) {
  auto& state = *app->state;
  auto [signed_in, onboarded] = state.settings.with([](const config::Settings& s) {
    return std::pair{s.account_email.has_value(), s.onboarding_complete};
  });
  if (!signed_in) {
    app->windows->show_main(std::string("sign-in"));
    return;
  }
  if (!onboarded) {
    app->windows->show_main(std::string("onboarding"));
    return;
  }
  // Checking and claiming in one step lets just one of two simultaneous starts through.
  if (state.starting.exchange(true)) {
    log::info(kTarget, "start ignored: one is already on its way");
    return;
  }
  // Looked at after the claim: a start stores its dictation before it gives `starting` back, so
  // one that has just completed is seen here. Checked earlier, it could slip by.
  if (is_active(state)) {
    state.starting.store(false);
    log::info(kTarget, "start ignored: one is already running");
    return;
  }
  state.start_gesture.set(latched);
  // Read before the bar is shown, and carried through `begin` into the stored dictation.
  const std::int64_t focus = app->front->capture_focus();
  if (log::enabled(log::Level::Info))
    log::info(kTarget, "start: the front window is {}", app->front->describe_focus(focus));
  const std::uint64_t id = ++state.generation;
  state.current_id.store(id);
  state.last_text.set(std::nullopt);
  // A start that failed or was overtaken can leave a release behind, which would end this one at
  // once.
  state.stop_pending.store(false);
  play(*app, sounds::Sound::Start);
  (void)app->bar->show();
  emit_state(*app, Status::Preparing);
  auto& runtime = app->rt();
  runtime.spawn(start_task(std::move(app), focus, id, latched));
}

// Opens the recogniser, then the microphone, and stores both as the active dictation. Success does
// not mean that one is running: an overtaken start also returns ok.
rt::Task<Result<void>> begin(AppHandle app, std::int64_t focus, std::uint64_t id, bool latched) {
  auto& state = *app->state;
  auto recording = std::make_shared<Recording>();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  RecogniserStarter start_recogniser = recogniser_starter().get();
  std::shared_ptr<stream::Handle> handle =
      start_recogniser(app, state.effective_language(), interim_sink(app, id));
  auto wanted = state.settings.with([](const config::Settings& s) {
    return s.microphone ? std::optional<std::string>(s.microphone->id) : std::nullopt;
  });
  // The claim may block for the claim wait plus the opening of a device.
  auto claimed = claim_microphone(state, wanted);
  VCO_CHECK(claimed);
  audio::Capture capture = claimed.take();
  // Audio flows into the recording from here on, before the dictation is stored.
  capture.adopt(pre_roll_sink(recording, handle), frame_sink(app, paused, recording, handle));

  std::optional<Active> entry(Active{std::move(capture), recording, paused, handle, focus, latched});
  struct Stored {
    bool stored = false;
    bool stop = false;
  };
  // "listening" goes out before the lock is let go: a finish takes the dictation under this
  // lock, so its "processing" can only come after.
  Stored stored = state.active.with([&](std::optional<Active>& a) {
    // Compared under the lock. On a mismatch `entry` is not moved from, so it still owns the
    // capture and the code below can close it.
    if (state.generation.load() != id) return Stored{};
    a = std::move(entry);
    emit_state(*app, Status::Listening);
    return Stored{true, state.stop_pending.exchange(false)};
  });
  if (!stored.stored) {
    // Finished or cancelled meanwhile: the microphone closes, the recogniser ends.
    entry.reset();
    co_return ok();
  }
  // A latched start ignores a release. Otherwise the key was let go while the microphone was
  // opening, and the dictation ends as soon as it is stored.
  if (!latched && stored.stop) {
    finish(app, true);
  } else {
    app->rt().spawn(refresh_bootstrap(app));
  }
  co_return ok();
}

// Fetches the settings of the account and adopts them. `failure` governs the log line for the
// fetch alone; a missing client or token ends the task silently.
rt::Task<void> refresh_bootstrap(AppHandle app, FetchFailure failure) {
  auto& state = *app->state;
  // Read before the first wait, so it belongs to the account the fetch was begun for.
  const auto epoch = state.account_epoch();
  auto client = state.client();
  if (!client) co_return;
  auto token = co_await state.access_token(*client);
  if (!token) co_return;
  auto fetched = co_await client->bootstrap(token.take());
  if (!fetched) {
    if (failure == FetchFailure::Logged)
      log::warn(kTarget, "could not refresh the dictation settings: {}", fetched.error().chain());
    co_return;
  }
  adopt_bootstrap(*app, fetched.take(), epoch);
}

audio::PreRollSink pre_roll_sink(std::shared_ptr<Recording> recording,
                                 std::shared_ptr<stream::Handle> handle) {
  return [recording = std::move(recording), handle = std::move(handle)](
             std::vector<std::int16_t> samples) {
    if (samples.empty()) return;
    // 16 samples make a millisecond, so 8000 samples are logged as 500 ms.
    log::debug(kTarget, "dictation opens with {} ms of pre-roll", samples.size() * 1000 / 16000);
    // Copied into the recording first, because the samples are moved away to the recogniser below.
    // They count towards the cap in `frame_sink`.
    recording->with([&](std::vector<std::int16_t>& r) {
      r.insert(r.end(), samples.begin(), samples.end());
    });
    if (handle) (void)handle->control.send(stream::Control::audio(std::move(samples)));
  };
}

audio::FrameSink frame_sink(AppHandle app, std::shared_ptr<std::atomic<bool>> paused,
                            std::shared_ptr<Recording> recording,
                            std::shared_ptr<stream::Handle> handle) {
  // Shared between copies of the sink, so the cap is acted on once per dictation.
  auto cap_warned = std::make_shared<std::atomic<bool>>(false);
  return [app = std::move(app), paused = std::move(paused), recording = std::move(recording),
          handle = std::move(handle), cap_warned](audio::Frame frame) {
    // While paused, frames are neither recorded nor streamed, and the level shown drops to zero.
    if (paused->load()) {
      app->emit(kLevelEvent, "0.0");
      return;
    }
    app->emit(kLevelEvent, json::compact(json::Value(static_cast<double>(frame.level))));
    const std::size_t cap = app->state->timings().recording_cap;
    const bool appended = recording->with([&](std::vector<std::int16_t>& r) {
      // Tested before appending, so the last frame is kept whole: with a cap of 1000 and 900
      // samples held, a frame of 160 brings it to 1060 and the next is refused.
      if (r.size() >= cap) return false;
      r.insert(r.end(), frame.samples.begin(), frame.samples.end());
      return true;
    });
    if (appended) {
      if (handle) (void)handle->control.send(stream::Control::audio(std::move(frame.samples)));
      return;
    }
    // Frames keep arriving until the finish takes effect; only the first one refused posts it.
    if (cap_warned->exchange(true)) return;
    log::warn(kTarget, "dictation hit the {}-sample cap; delivering it", cap);
    (void)app->main->post([app] { finish(app, true); });
  };
}

stream::LineSink interim_sink(AppHandle app, std::uint64_t id) {
  return [app = std::move(app), id](const stream::Line& line) {
    // Drops late lines of an earlier dictation, which would otherwise show up in the current one.
    if (app->state->current_id.load() != id) return;
    app->emit(kInterimEvent, json::compact(line.to_json()));
  };
}

}  // namespace velmorin::dictation
