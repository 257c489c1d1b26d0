// The live recogniser's credentials: its settings from the bootstrap record and its own token.
#include "dictation/credentials.hpp"

#include "api/client.hpp"
#include "base/co_result.hpp"
#include "dictation/state.hpp"

namespace velmorin::dictation {

stream::CredentialsTask stt_credentials(AppHandle app) {
  AppState& state = *app->state;
  // Read before the first await: both stores below are tied to it, so an answer that arrives after
  // a change of account ends in the sign-in error and not in the new account's cache.
  const auto epoch = state.account_epoch();
  auto client = VCO_TRY(state.client());
  auto token_job = state.access_token(client);
  auto token = co_await std::move(token_job);
  VCO_CHECK(token);

  // The settings are cloned inside `with`, so nothing refers into the cached record while the
  // awaits below are suspended.
  auto stt = state.cached_bootstrap.with([](const std::optional<api::Bootstrap>& b) {
    return b && !b->stt.websocket_url.empty() ? std::optional<api::Stt>(b->stt.clone())
                                              : std::nullopt;
  });
  if (!stt) {
    auto fetch = client.bootstrap(*token);
    auto fetched = co_await std::move(fetch);
    VCO_CHECK(fetched);
    // Cloned before `take` moves the record out. A later call that still finds no socket in the
    // cache fetches again.
    stt = fetched->stt.clone();
    // Kept without being adopted, even when it advertises no socket either.
    std::optional<api::Bootstrap> record(fetched.take());
    if (!state.store_for_epoch(state.cached_bootstrap, epoch,
                               [&](std::optional<api::Bootstrap>& slot) { slot.swap(record); }))
      co_return Error(std::string(kSignInFirst));
  }

  auto now = state.clock().unix_seconds();
  auto recogniser = state.recogniser_token.with(
      [now](const std::optional<RecogniserToken>& t) -> std::optional<std::string> {
        // The expiry second itself no longer counts: with `expires_at` at 1000, the token is
        // reused at 999 and replaced at 1000.
        if (t && now < t->expires_at) return t->token;
        return std::nullopt;
      });
  if (!recogniser) {
    auto request = client.stt_token(*token);
    auto fresh = co_await std::move(request);
    VCO_CHECK(fresh);
    // The token is copied here because `stored` is moved into the slot while `fresh` still
    // supplies the returned credentials.
    RecogniserToken stored{*fresh, api::expiry_after(state.clock().unix_seconds(), kRecogniserTokenSeconds)};
    if (!state.store_for_epoch(state.recogniser_token, epoch,
                               [&](std::optional<RecogniserToken>& slot) { slot = std::move(stored); }))
      co_return Error(std::string(kSignInFirst));
    recogniser = fresh.take();
  }
  co_return stream::Credentials{std::move(*stt), std::move(*recogniser)};
}

}  // namespace velmorin::dictation
