// Delivery: the finishing task that turns a finished recording into text and pastes it into the
// application that was in front at the start, and the chain of turns that makes deliveries
// paste in the order their dictations were finished, whatever their transcriptions take.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "dictation/app.hpp"
#include "dictation/state.hpp"

namespace velmorin::dictation {

// One delivery's place in the paste order.
struct Turn {
  // Completes when the delivery finished just before this one has given up its turn; none for
  // the first delivery of the process.
  std::optional<rt::Receiver<std::monostate>> previous;
  // Never sent on: dropping it lets the delivery finished next go on.
  rt::OneshotSender<std::monostate> done;
};

// Links a new delivery into the chain: its `previous` is the newest delivery's completion, and
// its own completion becomes the newest. Only `dictation::finish` calls it.
Turn link_turn(AppState& state);

// Gives up a turn without pasting. The successor must still not paste before this turn's
// predecessor, so the release waits (at most the turn wait) for the predecessor first; returns
// at once.
void hand_on(const AppHandle& app, Turn turn);

// The finishing task: flush and close the capture, take the samples, and deliver them.
// `epoch` is the account epoch at the finish (none: the one when the task begins); the
// dictation's uploads are dropped once it has changed. `hold`, taken at the finish, is let go
// once the dictation has been pasted and handed to the history (or has nothing to deliver).
rt::Task<void> deliver(AppHandle app, Turn turn, audio::Capture capture,
                       std::shared_ptr<stream::Handle> handle,
                       std::shared_ptr<Recording> recording, std::uint64_t id, bool latched,
                       std::int64_t focus, std::optional<std::uint64_t> epoch = std::nullopt,
                       InDelivery::Hold hold = {});

// The delivery of samples already taken out of the recording: transcription, the wait for the
// turn, the paste, the history, and the bar afterwards.
rt::Task<void> deliver_samples(AppHandle app, Turn turn, std::shared_ptr<stream::Handle> handle,
                               std::vector<std::int16_t> samples, std::uint64_t id,
                               bool latched, std::int64_t focus,
                               std::optional<std::uint64_t> epoch = std::nullopt,
                               InDelivery::Hold hold = {});

// The template a delivery is laid out under.
std::optional<std::int64_t> template_for(const AppState& state, bool latched);

}  // namespace velmorin::dictation
