// The dictation engine's moving parts shared by the start, the finish and the delivery: the
// cues, the bar's follow-ups after a delivery, and the seams tests replace (the cue player and
// the transcription step).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/seam.hpp"
#include "dictation/app.hpp"
#include "dictation/delivered.hpp"
#include "sounds/sounds.hpp"

namespace velmorin::stream {
struct Handle;
}

namespace velmorin::dictation {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::dictation";

// Plays the cues; the default is `sounds::play`. Tests install a recorder.
using CuePlayer = std::function<void(sounds::Sound)>;
Seam<CuePlayer>& cue_player();

// Plays `sound` when the `sounds` setting is on.
void play(const App& app, sounds::Sound sound);

// Turns a finished recording into the text to paste: the live recogniser's final text, else
// the upload, then the layout under `note_template_id`. The default is `dictation::transcribe`;
// tests install a scripted one.
using Transcriber = std::function<rt::Task<Result<Delivered>>(
    AppHandle app, std::shared_ptr<stream::Handle> handle, const std::vector<std::int16_t>& samples,
    std::string language, std::optional<std::int64_t> note_template_id)>;
Seam<Transcriber>& transcriber();
rt::Task<Result<Delivered>> transcribe_recording(AppHandle app, std::shared_ptr<stream::Handle> handle,
                                       const std::vector<std::int16_t>& samples,
                                       std::string language,
                                       std::optional<std::int64_t> note_template_id);

// Shows a delivery's failure on the bar for the error display time, then returns the bar to
// idle; only while delivery `id` is still the newest.
rt::Task<void> fail(AppHandle app, std::uint64_t id, std::string message);

// Returns the bar to idle on the main thread when delivery `id` is still the newest. Returns
// at once.
void step_down(const AppHandle& app, std::uint64_t id);

}  // namespace velmorin::dictation
