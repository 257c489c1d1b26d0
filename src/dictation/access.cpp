// The access token of the signed-in account.
#include "api/client.hpp"
#include "base/co_result.hpp"
#include "dictation/credentials.hpp"
#include "dictation/state.hpp"
#include "secrets/secrets.hpp"

namespace velmorin::dictation {

Result<api::Client> AppState::client() const {
  auto base = settings.with([](const config::Settings& s) { return s.base_url; });
  auto made = api::Client::create(base);
  if (made) made->set_clock(clock());
  return made;
}

rt::Task<Result<std::string>> AppState::access_token(api::Client client) {
  const auto epoch = account_epoch();
  auto session = cached_session.get();
  if (!session) {
    bool signed_in = settings.with([](const config::Settings& s) { return s.account_email.has_value(); });
    if (!signed_in) co_return Error(std::string(kSignInFirst));
    auto load = secrets::load_async();
    auto loaded = co_await std::move(load);
    if (!loaded) {
      // A sign-out meanwhile has already forgotten the account, and a sign-in since then must
      // not be undone: only the account this read was for is signed out here.
      bool forgot = store_for_epoch(settings, epoch,
                                    [](config::Settings& s) { s.account_email.reset(); });
      if (forgot) persist_settings(*this);
      co_return Error(std::string(kSignInUnreadable));
    }
    if (!store_for_epoch(cached_session, epoch,
                         [&](std::optional<api::Session>& slot) { slot = loaded; }))
      co_return Error(std::string(kSignInFirst));
    session = std::move(loaded);
  }

  if (api::expiry_after(clock().unix_seconds(), kTokenMarginSeconds) < session->expires_at)
    co_return session->access_token;

  auto refresh = client.refresh(*session);
  auto refreshed = co_await std::move(refresh);
  VCO_CHECK(refreshed);
  if (refreshed->access_token != session->access_token) {
    // The sign-in of an account that signed out meanwhile is neither stored nor used.
    if (account_epoch() != epoch) co_return Error(std::string(kSignInFirst));
    auto save = secrets::save_async(*refreshed);
    co_await std::move(save);
    if (!store_for_epoch(cached_session, epoch,
                         [&](std::optional<api::Session>& slot) { slot = *refreshed; }))
      co_return Error(std::string(kSignInFirst));
  }
  co_return refreshed->access_token;
}

}  // namespace velmorin::dictation
