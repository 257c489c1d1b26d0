// Keeping the chosen microphone one step ahead: between dictations an opened but not started
// capture (`Ready`); from the moment the hotkey goes down a capture started on a thread of its
// own (`Warm`), so that the audio from key-down on is already buffered as pre-roll when the
// gesture recogniser decides that a dictation starts.
//
// Lock order: `warm` may be held while `ready` is taken, never the other way round.
#pragma once

#include <optional>
#include <string>

#include "audio/audio.hpp"
#include "base/result.hpp"
#include "dictation/app.hpp"

namespace velmorin::dictation {

class AppState;
struct Ready;

// Starts the capture on "velmorin-warm" (from the prepared microphone when it matches) and a
// "velmorin-warm-reaper" that closes it when no start claims it in time. Called by the key tap
// on every press of the hotkey; never waits for a device.
void warm_microphone(const AppHandle& app);

// The body of "velmorin-warm-reaper".
void reap_warm(AppHandle app);

// The capture for a starting dictation: the warm one when it is for `wanted` (waiting for it at
// most the claim wait), else the prepared one, else a fresh one. May block for the claim wait
// plus the time to open a device.
Result<audio::Capture> claim_microphone(AppState& state, const std::optional<std::string>& wanted);

// The prepared microphone when it was opened for `wanted`; any other is closed.
std::optional<Ready> take_prepared(AppState& state, const std::optional<std::string>& wanted);

// Starts `ready` when there is one, else (or when it will not start) opens `wanted` afresh.
Result<audio::Capture> start_or_open(std::optional<Ready> ready,
                                     const std::optional<std::string>& wanted);

// Asks for a prepared microphone of the chosen device on "velmorin-prepare", unless a dictation
// is active or starting, onboarding is not complete, one is prepared already or being prepared.
// Returns at once.
void prepare_microphone(const AppHandle& app);

}  // namespace velmorin::dictation
