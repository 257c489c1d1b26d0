/*
 * Holds the replaceable cue and transcription steps together with the bar's way back to idle.
 * Callers go through `play` and `transcribe_recording`, which fetch the installed function at each
 * call, while `fail` shows an error, sleeps and ends in `step_down`.
 */
#include "dictation/engine.hpp"

#include <span>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "dictation/transcribe.hpp"

namespace velmorin::dictation {

Seam<CuePlayer>& cue_player() {
  // Allocated on first use and never freed, so a task still running while the process exits cannot
  // meet a destroyed seam.
  static auto* seam = new Seam<CuePlayer>([](sounds::Sound s) { sounds::play(s); });
  return *seam;
}

Seam<Transcriber>& transcriber() {
  static auto* seam = new Seam<Transcriber>(
      [](AppHandle app, std::shared_ptr<stream::Handle> handle,
         const std::vector<std::int16_t>& samples, std::string language,
         std::optional<std::int64_t> note_template_id) {
        return transcribe(std::move(app), std::move(handle),
                          std::span<const std::int16_t>(samples), std::move(language),
                          note_template_id);
      });
  return *seam;
}

void play(const App& app, sounds::Sound sound) {
  if (!app.state->settings.with([](const config::Settings& s) { return s.sounds; })) return;
  CuePlayer player = cue_player().get();
  if (player) player(sound);
}

// `samples` stays a reference across the await, so the caller must keep the vector alive until
// this task completes.
rt::Task<Result<Delivered>> transcribe_recording(AppHandle app, std::shared_ptr<stream::Handle> handle,
                                       const std::vector<std::int16_t>& samples,
                                       std::string language,
                                       std::optional<std::int64_t> note_template_id) {
  Transcriber t = transcriber().get();
  if (!t) co_return Error("no transcription step is installed");
  co_return co_await t(std::move(app), std::move(handle), samples, std::move(language),
                       note_template_id);
}

rt::Task<void> fail(AppHandle app, std::uint64_t id, std::string message) {
  auto& state = *app->state;
  if (state.generation.load() != id) {
    log::warn(kTarget, "a newer dictation has the bar; this failure is not shown on it");
    co_return;
  }
  play(*app, sounds::Sound::Error);
  emit_state(*app, Status::Error, std::move(message));
  co_await rt::sleep(state.timings().error_display);
  // `step_down` tests the number again, so a dictation begun during the sleep keeps its bar.
  step_down(app, id);
}

void step_down(const AppHandle& app, std::uint64_t id) {
  (void)app->main->post([app, id] {
    // Tested when the posted job runs, not when it is posted: a newer dictation may start in
    // between, and hiding the bar would then hide that one's.
    if (app->state->generation.load() != id) return;
    app->bar->hide();
    emit_state(*app, Status::Idle);
  });
}

}  // namespace velmorin::dictation
