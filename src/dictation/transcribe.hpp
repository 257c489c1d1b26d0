// Turning a finished dictation into text: the live recogniser's final text when it comes in
// time and is not blank, else an upload of the whole recording; a latched dictation's live text
// is laid out under its template.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "dictation/app.hpp"
#include "dictation/delivered.hpp"

namespace velmorin::stream {
struct Handle;
}

namespace velmorin::dictation {

// Asks the recogniser behind `handle` to finish and waits for its final text (at most the
// final wait of the timings); uploads `recording` (16 kHz mono, read in place) when that text
// is missing, blank or late. The caller keeps `recording` alive until the task ends. Nothing is
// sent to the service once the account epoch is no longer `epoch` (none: the one at the call).
rt::Task<Result<Delivered>> transcribe(AppHandle app, std::shared_ptr<stream::Handle> handle,
                                       std::span<const std::int16_t> recording,
                                       std::string language,
                                       std::optional<std::int64_t> note_template_id,
                                       std::optional<std::uint64_t> epoch = std::nullopt);

// `text` laid out under the template. Without a template, and whenever the layout cannot be had
// (no client, no token, a failed or blank reply), the text comes back unchanged: a complete
// transcript is never lost to its layout.
rt::Task<std::string> lay_out(AppHandle app, std::string text,
                              std::optional<std::int64_t> note_template_id, std::string language,
                              std::optional<std::uint64_t> epoch = std::nullopt);

}  // namespace velmorin::dictation
