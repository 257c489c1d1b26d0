/*
 * Carries a finished dictation from its open capture to pasted text, in one task per dictation.
 * `deliver` drains and closes the capture, then passes the samples to `deliver_samples`, which
 * transcribes, waits for its turn, pastes, starts the history upload and settles the bar.
 * Transcriptions may overlap; the paste is what the chain of turns puts in order, each turn
 * holding its predecessor's receiver and a sender whose destruction wakes the successor. A path
 * that ends without pasting must therefore still give up its turn, through `hand_on`. Steps that
 * touch the bar first compare `id` with the current generation, which leaves a newer dictation's
 * bar alone.
 */
#include "dictation/delivery.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dictation/engine.hpp"
#include "dictation/microphone.hpp"
#include "dictation/text.hpp"
#include "dictation/history.hpp"
#include "platform/field.hpp"

namespace velmorin::dictation {

namespace {

inline constexpr std::string_view kPasteFailed =
    "Couldn't paste — it's on your clipboard, press Ctrl+V";

// Waits for the predecessor of `turn` (at most the turn wait); whether it completed in time.
rt::Task<bool> wait_previous(std::optional<rt::Receiver<std::monostate>>& previous,
                             rt::Duration limit) {
  if (!previous) co_return true;
  auto recv = previous->recv();
  auto got = co_await rt::timeout(limit, std::move(recv));
  // Dropping the sender completes `recv` without a value, so what it yields is not looked at; an
  // empty `got` means that the limit ran out.
  co_return got.has_value();
}

rt::Task<void> release_after_previous(Turn turn, rt::Duration limit) {
  (void)co_await wait_previous(turn.previous, limit);
  // Overwriting the sender destroys the old one, which is the signal. It happens after a timeout
  // too, so a stuck predecessor delays the successor but cannot block it for good.
  turn.done = rt::OneshotSender<std::monostate>{};
}

rt::Duration limit_of(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<rt::Duration>(d);
}

// Pastes on the blocking pool; a job that breaks off counts as a failed paste.
rt::Task<Result<platform::Field>> paste_on_pool(AppHandle app, std::string text,
                                                std::int64_t focus) {
  auto job = rt::blocking([paste = app->paste, text = std::move(text), focus] {
    return paste->paste_into(text, focus);
  });
  try {
    // The await has to stay inside the `try`: an exception thrown by the job surfaces here, and
    // past this point it would end the delivery before its turn is released and the text copied.
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    co_return Error(std::string("the paste task failed: ") + e.what());
  }
}

rt::Task<void> copy_on_pool(AppHandle app, std::string text) {
  auto job = rt::blocking([paste = app->paste, text = std::move(text)] {
    return paste->copy_only(text);
  });
  try {
    (void)co_await std::move(job);
  } catch (const std::exception&) {
  }
}

}  // namespace

// `turns` keeps just the newest receiver. After A, B and C are linked in that order, B holds A's
// receiver, C holds B's, and `turns` holds C's for whoever comes next.
Turn link_turn(AppState& state) {
  auto [tx, rx] = rt::oneshot<std::monostate>();
  Turn turn{.previous = std::nullopt, .done = std::move(tx)};
  turn.previous = state.turns.replace(std::move(rx));
  return turn;
}

void hand_on(const AppHandle& app, Turn turn) {
  // With nobody ahead there is nothing to wait for, so the successor is released on the spot
  // without a task.
  if (!turn.previous) {
    turn.done = rt::OneshotSender<std::monostate>{};
    return;
  }
  app->rt().spawn(release_after_previous(std::move(turn), limit_of(app->state->timings().turn_wait)));
}

std::optional<std::int64_t> template_for(const AppState& state, bool latched) {
  if (!latched) return std::nullopt;
  auto chosen = state.settings.with([](const config::Settings& s) {
    return std::pair{s.template_chosen, s.note_template_id};
  });
  // An explicit choice wins even when it is "no template": with `template_chosen` set and an empty
  // id the result is empty, although the account's default may be 7. The default counts only while
  // nothing was chosen.
  if (chosen.first) return chosen.second;
  return state.cached_bootstrap.with([](const std::optional<api::Bootstrap>& b) {
    return b ? b->default_note_template_id : std::nullopt;
  });
}

rt::Task<void> deliver(AppHandle app, Turn turn, audio::Capture capture,
                       std::shared_ptr<stream::Handle> handle,
                       std::shared_ptr<Recording> recording, std::uint64_t id, bool latched,
                       std::int64_t focus, std::optional<std::uint64_t> epoch,
                       InDelivery::Hold hold) {
  auto& state = *app->state;
  if (!epoch) epoch = state.account_epoch();
  const auto& t = state.timings();
  // The capture's callback clears the flag once the last partial frame is in the recording.
  capture.request_flush();
  auto since = std::chrono::steady_clock::now();
  // The capture must stay open during this wait, or the last partial frame would be lost. When the
  // flag is not cleared within `flush_limit`, delivery goes on with the samples that have arrived.
  while (capture.flush_pending() && std::chrono::steady_clock::now() - since < t.flush_limit)
    co_await rt::sleep(limit_of(t.flush_poll));
  { auto closing = std::move(capture); }

  // Played after the capture is closed, which keeps the cue out of this recording, and skipped
  // when a newer dictation has begun.
  if (state.generation.load() == id) play(*app, sounds::Sound::Stop);
  prepare_microphone(app);

  // Moves the samples out instead of copying them; the shared recording is left without them, so
  // this can be done once per dictation.
  auto samples = recording->with([](std::vector<std::int16_t>& v) { return std::move(v); });
  recording.reset();
  co_await deliver_samples(std::move(app), std::move(turn), std::move(handle), std::move(samples),
                           id, latched, focus, epoch, std::move(hold));
}

rt::Task<void> deliver_samples(AppHandle app, Turn turn, std::shared_ptr<stream::Handle> handle,
                               std::vector<std::int16_t> samples, std::uint64_t id,
                               bool latched, std::int64_t focus,
                               std::optional<std::uint64_t> epoch, InDelivery::Hold hold) {
  auto& state = *app->state;
  const std::uint64_t account = epoch ? *epoch : state.account_epoch();
  if (samples.empty()) {
    log::info(kTarget, "finish: the microphone delivered nothing");
    handle.reset();
    step_down(app, id);
    // Not a direct release: the dictation before this one may still be transcribing, and the next
    // one must not overtake it.
    hand_on(app, std::move(turn));
    co_return;
  }

  auto note_template = template_for(state, latched);
  auto language = state.effective_language();
  // Runs before the wait for the turn, so a slow predecessor does not delay the transcription.
  // `samples` is lent, not moved, because the history needs it afterwards.
  auto transcribed = co_await transcribe_recording(app, std::move(handle), samples,
                                                   std::move(language), note_template, account);
  if (!transcribed) {
    log::error(kTarget, "could not transcribe the dictation: {}", transcribed.error().chain());
    // The turn and the hold go before `fail`, which sleeps for the error display time; otherwise
    // the next paste and a pending exit would wait for a message on the bar.
    hand_on(app, std::move(turn));
    hold.reset();
    co_await fail(app, id, transcribed.error().message());
    co_return;
  }
  Delivered delivered = transcribed.take();
  // Tests the text after layout, the one that would be pasted, and not the raw transcript.
  if (text::is_blank(delivered.text)) {
    log::info(kTarget, "finish: the transcript was empty");
    step_down(app, id);
    hand_on(app, std::move(turn));
    co_return;
  }

  const auto limit = limit_of(state.timings().turn_wait);
  if (!co_await wait_previous(turn.previous, limit))
    log::warn(kTarget, "finish: the dictation before this one has not pasted after {}; pasting this one first",
              seconds_text(limit));

  auto pasted = co_await paste_on_pool(app, delivered.text, focus);
  if (!pasted) {
    log::error(kTarget, "could not paste the dictation: {}", pasted.error().chain());
    co_await copy_on_pool(app, delivered.text);
  }
  // Released once the paste, or the clipboard copy after a failed one, is over, and before the
  // bar's follow-ups, so the successor does not sit through the copy offer.
  turn.done = rt::OneshotSender<std::monostate>{};
  turn.previous.reset();

  auto text = delivered.text;
  // A dictation whose paste failed is kept as well. The call comes before `hold` is let go, so the
  // exit sees no gap between the delivery and its upload.
  history::keep(app, std::move(samples), std::move(delivered), latched, account);
  // The upload holds its own share from here; the bar's follow-ups need not outlive the exit.
  hold.reset();

  if (!pasted) {
    co_await fail(app, id, std::string(kPasteFailed));
    co_return;
  }
  auto target = app->front->describe_focus(focus);
  if (*pasted == platform::Field::Text) {
    log::info(kTarget, "finish: pasted into {}; the keyboard was in a text field", target);
    step_down(app, id);
    co_return;
  }
  // The test and the offer are one step under the lock a start draws its number under, so a
  // newer dictation's bar never reads "pasted" (`last_text` is taken inside it, alone).
  const bool offered = state.active.with([&](const std::optional<Active>&) {
    if (state.generation.load() != id) return false;
    state.last_text.set(text);
    emit_state(*app, Status::Pasted);
    return true;
  });
  if (!offered) {
    log::info(kTarget,
              "finish: pasted into {}; the keyboard was in {}; a newer dictation has the bar, so no copy offer",
              target, platform::name(*pasted));
    co_return;
  }
  log::info(kTarget, "finish: pasted into {}; the keyboard was in {}; offering a copy", target,
            platform::name(*pasted));
  co_await rt::sleep(limit_of(state.timings().copy_offer));
  // Tested again after the sleep: a newer dictation may have put its own text in `last_text`
  // meanwhile, and clearing it here would withdraw that offer.
  if (state.generation.load() == id) {
    state.last_text.set(std::nullopt);
    step_down(app, id);
  }
}

}  // namespace velmorin::dictation
