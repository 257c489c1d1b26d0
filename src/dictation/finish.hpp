// Ending and changing the dictation that a start began: finishing with or without delivery,
// cancelling from Escape, pausing, dropping it at Quit, and copying the last delivered text.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "dictation/app.hpp"
#include "dictation/state.hpp"

namespace velmorin::dictation {

// The bar's message while the live recogniser still has to give its final text.
inline constexpr std::string_view kFinishing = "Finishing…";

// Ends the active dictation: with `deliver` its recording goes to a finishing task, otherwise
// it is thrown away. Main thread, except for a hold released during its start.
void finish(AppHandle app, bool deliver);

// The recording cap: finishes with delivery the dictation that records into `recording`, only
// while it is still the active one. Main thread.
void finish_recording(AppHandle app, const std::shared_ptr<Recording>& recording);

// Escape: when a dictation is active or starting, carries a discarding finish to the main
// thread and answers true (the key is swallowed); otherwise false. Key-tap thread.
bool cancel(const AppHandle& app);

// Pauses or resumes the active dictation; the status is emitted in every case.
void set_paused(const AppHandle& app, bool paused);

// Quit: the active dictation is dropped without a trace on the bar. Deliveries already under
// way are not touched.
void shutdown(const AppHandle& app);

// At exit, once the active dictation is dropped: whether a finished dictation is still being
// delivered (its paste or its history upload).
bool delivering(const AppHandle& app);

// Waits, at most `limit` in all, until every dictation finished so far has been pasted and
// kept, and the clipboard no longer needs this process; whether all of that ended in time.
rt::Task<bool> settle(AppHandle app, rt::Duration limit);

// Puts the offered text on the clipboard: false when none is offered. Blocking pool.
Result<bool> copy_last(const AppHandle& app);

}  // namespace velmorin::dictation
