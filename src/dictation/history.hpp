// Keeping dictations in the account's history: the audio, the raw and final text, the language,
// the length and the gesture, uploaded in the background. Nothing of it reaches the user.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/runtime.hpp"
#include "dictation/app.hpp"
#include "dictation/delivered.hpp"

namespace velmorin::dictation::history {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::history";

// One dictation on its way to the history.
using Keepsake = api::DictationRecord;

// Starts the upload of a delivered dictation when the `save_dictations` setting is on, there is
// audio and the raw transcript is not blank; returns at once. The audio is encoded here, so
// only the WAV travels with the upload.
void keep(const dictation::AppHandle& app, std::vector<std::int16_t> samples,
          dictation::Delivered delivered, bool latched);

// The upload itself, a detached task; its outcome is only logged.
rt::Task<void> upload(dictation::AppHandle app, Keepsake keepsake);

}  // namespace velmorin::dictation::history
