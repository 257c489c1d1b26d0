/*
 * Produces a dictation's text by one of two routes. The live recogniser is asked to finish first;
 * a text that is not blank goes through `lay_out` and nothing is uploaded. Otherwise the whole
 * recording is encoded and sent to the service. Both routes return the raw transcript beside the
 * text to deliver. Errors on the upload route reach the caller, while layout errors are only
 * logged, since a usable text already exists.
 */
#include "dictation/transcribe.hpp"

#include "api/client.hpp"
#include "base/co_result.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dictation/state.hpp"
#include "dictation/text.hpp"
#include "stream/stream.hpp"
#include "wav/wav.hpp"

namespace velmorin::dictation {

namespace {

constexpr std::string_view kTarget = "velmorin_desktop_lib::dictation";

// The recogniser's final text: none when it has none, went away without one, or is late.
rt::Task<std::optional<std::string>> final_text(std::shared_ptr<stream::Handle> handle,
                                                rt::Duration limit) {
  if (!handle) co_return std::nullopt;
  handle->control.send(stream::Control::finish());  // an ended recogniser is fine
  // No receiver means there is no final text to wait for, so the upload can begin without using up
  // the time limit.
  auto rx = handle->take_final_text();
  if (!rx) co_return std::nullopt;
  auto wait = rx->recv();
  auto got = co_await rt::timeout(limit, std::move(wait));
  if (!got) {
    // The receiver goes with this task, so a text that comes later is dropped.
    log::warn(stream::kTarget, "the recogniser did not finish in time; uploading the recording instead");
    co_return std::nullopt;
  }
  // This can still be none, when the recogniser ended without a text; the caller treats that like
  // a timeout.
  co_return std::move(*got);
}

void layout_failed(const Error& e) {
  log::warn(kTarget, "could not lay the dictation out under its template: {}", e.chain());
}

}  // namespace

rt::Task<Result<Delivered>> transcribe(AppHandle app, std::shared_ptr<stream::Handle> handle,
                                       std::span<const std::int16_t> recording,
                                       std::string language,
                                       std::optional<std::int64_t> note_template_id) {
  AppState& state = *app->state;
  auto wait = final_text(std::move(handle), state.timings().final_wait);
  auto live = co_await std::move(wait);

  // A blank text counts as missing, so a recogniser that heard nothing still leaves the recording
  // to be uploaded.
  if (live && !text::is_blank(*live)) {
    log::info(kTarget, "{}s of dictation delivered live ({} characters)",
              seconds_of(recording.size()), live->size());
    // `*live` and `language` are copied here, since both are moved into the result once the layout
    // is back.
    auto layout = lay_out(app, *live, note_template_id, language);
    auto text = co_await std::move(layout);
    co_return Delivered{note_template_id, std::move(*live), std::move(text), std::move(language)};
  }

  auto client = VCO_TRY(state.client());
  auto token_job = state.access_token(client);
  auto token = co_await std::move(token_job);
  // Without a token the task ends here with the error, before the recording is encoded.
  VCO_CHECK(token);
  auto wav = VCO_TRY(wav::encode(recording, wav::kUploadRate).context("preparing the audio upload"));
  log::info(kTarget, "uploading {}s of dictation ({} kB)", seconds_of(recording.size()),
            wav.size() / 1024);
  auto upload = client.transcribe(token.take(), std::move(wav), language, note_template_id);
  auto reply = co_await std::move(upload);
  VCO_CHECK(reply);
  // A reply with a blank text but a transcript of "hello" delivers "hello". This copies the chosen
  // string, so the transcript is still whole when it is moved out below.
  std::string text = text::is_blank(reply->text) ? reply->transcript : reply->text;
  co_return Delivered{note_template_id, std::move(reply->transcript), std::move(text),
                      std::move(language)};
}

rt::Task<std::string> lay_out(AppHandle app, std::string text,
                              std::optional<std::int64_t> note_template_id, std::string language) {
  // Without a template no client or token is asked for, and the text comes straight back.
  if (!note_template_id) co_return text;
  AppState& state = *app->state;
  auto client = state.client();
  if (!client) {
    layout_failed(client.error());
    co_return text;
  }
  auto token_job = state.access_token(*client);
  auto token = co_await std::move(token_job);
  if (!token) {
    layout_failed(token.error());
    co_return text;
  }
  // `text` is passed without being moved, because the failure and blank cases below still return
  // it.
  auto format = client->format(token.take(), std::move(language), *note_template_id, text);
  auto laid_out = co_await std::move(format);
  if (!laid_out) {
    layout_failed(laid_out.error());
    co_return text;
  }
  // A reply can succeed and yet be blank; returning it would replace a complete transcript with
  // nothing.
  if (text::is_blank(*laid_out)) co_return text;
  co_return laid_out.take();
}

}  // namespace velmorin::dictation
