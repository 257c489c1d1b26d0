/*
 * Encodes a delivered dictation as WAV and uploads it in a detached task. `keep` does the checks
 * and the encoding in the caller, then spawns `upload` wrapped in `held`, so the exit can wait for
 * it. The account epoch travels along and is compared once the access token is there. A failure
 * ends in the log without a retry.
 */
#include "dictation/history.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "dictation/state.hpp"
#include "dictation/text.hpp"
#include "wav/wav.hpp"

namespace velmorin::dictation::history {

namespace {
// The exit waits for an upload as long as `hold` is held.
rt::Task<void> held(InDelivery::Hold hold, rt::Task<void> task) {
  co_await std::move(task);
  hold.reset();
}
}  // namespace

void keep(const dictation::AppHandle& app, std::vector<std::int16_t> samples,
          dictation::Delivered delivered, bool latched, std::optional<std::uint64_t> epoch) {
  if (!epoch) epoch = app->state->account_epoch();
  bool wanted = app->state->settings.with([](const config::Settings& s) { return s.save_dictations; });
  // The raw transcript decides here, whereas the delivery tested the laid-out text; either can be
  // blank alone.
  if (!wanted || samples.empty() || text::is_blank(delivered.transcript)) return;

  auto wav = wav::encode(samples, wav::kUploadRate);
  if (!wav) {
    log::warn(kTarget, "could not keep this dictation: {}",
              std::move(wav).error().context("preparing the dictation for the history").chain());
    return;
  }
  Keepsake k;
  k.wav = wav.take();
  k.transcript = std::move(delivered.transcript);
  k.text = std::move(delivered.text);
  k.language = std::move(delivered.language);
  // Widened to 64 bits and multiplied before the division, which keeps fractions of a second: half
  // of `kUploadRate` samples give 500 ms, not 0.
  k.duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / wav::kUploadRate;
  k.gesture = latched ? "latched" : "hold";
  k.note_template_id = delivered.note_template_id;
  // Frees the raw samples before the upload starts; the duration above had to be computed first.
  samples = {};
  // The hold is taken while the arguments are evaluated, before `keep` returns, so the caller may
  // release its own right afterwards.
  app->rt().spawn(held(app->state->in_delivery.hold(), upload(app, std::move(k), epoch)));
}

namespace {
void failed(const Error& e) { log::warn(kTarget, "could not keep this dictation: {}", e.chain()); }
}  // namespace

rt::Task<void> upload(dictation::AppHandle app, Keepsake keepsake,
                      std::optional<std::uint64_t> epoch) {
  // Without an epoch the one at the task's start counts, and a change of account before that goes
  // unnoticed.
  const std::uint64_t account = epoch ? *epoch : app->state->account_epoch();
  auto client = app->state->client();
  if (!client) {
    failed(client.error());
    co_return;
  }
  auto token_job = app->state->access_token(*client);
  auto token = co_await std::move(token_job);
  if (!token) {
    failed(token.error());
    co_return;
  }
  // A token fetched after a sign-out is another account's.
  if (app->state->account_epoch() != account) {
    failed(Error(std::string(dictation::kAccountGone)));
    co_return;
  }
  // Copied out for the log line, since the keepsake is moved into the request.
  auto duration_ms = keepsake.duration_ms;
  auto job = client->record_dictation(token.take(), std::move(keepsake));
  auto kept = co_await std::move(job);
  if (!kept) {
    failed(kept.error());
    co_return;
  }
  log::info(kTarget, "kept {:.1f}s of dictation", static_cast<double>(duration_ms) / 1000.0);
}

}  // namespace velmorin::dictation::history
