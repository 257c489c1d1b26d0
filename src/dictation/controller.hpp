// The dictation controller: gestures and start requests become dictations. A start is checked
// (signed in, onboarded, nothing running), shows the bar and then, on the runtime, starts the
// live recogniser and claims the microphone, wiring the audio into the recording, the
// recogniser and the bar's level meter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/tap.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/seam.hpp"
#include "dictation/app.hpp"
#include "dictation/state.hpp"
#include "hotkey/recognizer.hpp"
#include "stream/transcript.hpp"

namespace velmorin::dictation {

// Starts the live recogniser of one dictation; the default connects to the service's
// recogniser with the account's credentials. Tests install their own.
using RecogniserStarter = std::function<std::shared_ptr<stream::Handle>(
    const AppHandle& app, std::string language, stream::LineSink on_line)>;
Seam<RecogniserStarter>& recogniser_starter();

// Main thread.
void on_gesture(const AppHandle& app, hotkey::Gesture gesture);
void start_with(AppHandle app, bool latched);

// The asynchronous body of a start; fails only when the microphone cannot be claimed.
rt::Task<Result<void>> begin(AppHandle app, std::int64_t focus, std::uint64_t id, bool latched);

// What a failed bootstrap fetch leaves behind: a line in the log (the refresh at each dictation
// start) or nothing at all (the warm-up at launch).
enum class FetchFailure { Logged, Silent };

// Fetches the account data afresh and adopts it; a failure leaves the cache as it was.
rt::Task<void> refresh_bootstrap(AppHandle app, FetchFailure failure = FetchFailure::Logged);

// The capture's consumers for one dictation.
audio::PreRollSink pre_roll_sink(std::shared_ptr<Recording> recording,
                                 std::shared_ptr<stream::Handle> handle);
audio::FrameSink frame_sink(AppHandle app, std::shared_ptr<std::atomic<bool>> paused,
                            std::shared_ptr<Recording> recording,
                            std::shared_ptr<stream::Handle> handle);
stream::LineSink interim_sink(AppHandle app, std::uint64_t id);

}  // namespace velmorin::dictation
