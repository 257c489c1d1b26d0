// Signing in and out. The four account commands and the site's sign-out run one at a time, so
// none of them undoes another halfway; each advances the account epoch before it empties the
// account's slots, so work begun for the previous account stores nothing.
#include <deque>
#include <mutex>

#include "api/client.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/detail.hpp"
#include "dictation/state.hpp"
#include "secrets/secrets.hpp"

// g++ 12 pairs the coroutine frames' own operator delete with the global operator new when it
// inlines these frames, and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmorin::commands {

namespace {

// A lock that tasks wait for without holding a worker; granted in the order asked.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };

  rt::Task<Guard> acquire() {
    rt::Receiver<std::monostate> turn;
    {
      std::lock_guard lock(m_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      auto [tx, rx] = rt::oneshot<std::monostate>();
      waiters_.push_back(std::move(tx));
      turn = std::move(rx);
    }
    // The holder hands the lock over by sending; nothing else ever completes this wait.
    (void)co_await turn.recv();
    co_return Guard(this);
  }

 private:
  void release() {
    std::lock_guard lock(m_);
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next.send(std::monostate{})) return;
    }
    held_ = false;
  }

  std::mutex m_;
  bool held_ = false;
  std::deque<rt::OneshotSender<std::monostate>> waiters_;
};

AsyncLock& account_lock() {
  static auto* lock = new AsyncLock();  // never destroyed: tasks may hold it at exit
  return *lock;
}

Result<api::Client> client_for(const dictation::AppState& state, const std::optional<std::string>& base) {
  if (!base) return state.client();
  auto made = api::Client::create(*base);
  if (made) made->set_clock(state.clock());
  return made;
}

// Whether the configured service is still the one a session came from: the address may have
// been changed while the sign-in call was out.
bool still_at(const dictation::AppState& state, const std::string& issuer) {
  auto base = state.settings.with([](const config::Settings& s) { return s.base_url; });
  return same_service(base, issuer);
}

using SignInCall = rt::Task<Result<api::Session>> (*)(const api::Client&, std::string, std::string);

rt::Task<Result<api::Session>> password_call(const api::Client& c, std::string email, std::string password) {
  return c.login(std::move(email), std::move(password));
}

rt::Task<Result<api::Session>> code_call(const api::Client& c, std::string email, std::string code) {
  return c.verify_code(std::move(email), std::move(code));
}

rt::Task<Result<AccountView>> sign_in_with(ContextHandle ctx, SignInCall call, std::string email,
                                           std::string secret) {
  auto acquire = account_lock().acquire();
  auto guard = co_await std::move(acquire);
  const auto& app = ctx->app;
  auto client = app->state->client();
  if (!client) co_return std::move(client).error();
  auto request = call(*client, std::move(email), std::move(secret));
  auto session = co_await std::move(request);
  if (!session) co_return std::move(session).error();
  if (!still_at(*app->state, client->base())) {
    auto revoke = client->logout(session->refresh_token);
    co_await std::move(revoke);
    co_return Error(std::string(kAddressChanged));
  }
  auto adopt = adopt_session(app, session.take());
  co_return co_await std::move(adopt);
}

// Everything of a sign-out after the local forgetting.
rt::Task<void> finish_sign_out(ContextHandle ctx, std::optional<api::Session> session,
                               std::optional<std::string> base, bool show_sign_in) {
  if (auto webapp = ctx->neighbours.webapp) {
    auto forget = webapp->forget();
    co_await std::move(forget);
  }
  if (show_sign_in && ctx->app->windows) ctx->app->windows->show_main("sign-in");
  auto discard = discard_session(ctx->app, std::move(session), std::move(base));
  co_await std::move(discard);
}

rt::Task<void> sign_out_later(ContextHandle ctx, std::optional<api::Session> session,
                              std::string base) {
  auto acquire = account_lock().acquire();
  auto guard = co_await std::move(acquire);
  auto rest = finish_sign_out(std::move(ctx), std::move(session), std::move(base), false);
  co_await std::move(rest);
}

}  // namespace

std::optional<api::Session> forget_account(dictation::AppState& state) {
  state.advance_account_epoch();
  auto session = state.cached_session.take();
  (void)state.cached_bootstrap.take();
  (void)state.recogniser_token.take();
  state.settings.with([](config::Settings& s) { s.account_email.reset(); });
  dictation::persist_settings(state);
  return session;
}

rt::Task<void> discard_session(dictation::AppHandle app, std::optional<api::Session> session,
                               std::optional<std::string> base_url) {
  auto client = client_for(*app->state, base_url);
  if (session && client) {
    auto revoke = client->logout(session->refresh_token);
    co_await std::move(revoke);
  }
  auto clear = secrets::clear_async();
  co_await std::move(clear);
}

rt::Task<Result<AccountView>> adopt_session(dictation::AppHandle app, api::Session session) {
  auto& state = *app->state;
  state.advance_account_epoch();
  const auto epoch = state.account_epoch();
  (void)state.cached_bootstrap.take();
  (void)state.recogniser_token.take();

  auto save = secrets::save_async(session);
  co_await std::move(save);
  state.cached_session.set(session);
  state.settings.with([&](config::Settings& s) { s.account_email = session.email; });
  dictation::persist_settings(state);

  auto client = state.client();
  if (!client) co_return std::move(client).error();
  auto fetch = client->bootstrap(session.access_token);
  auto fetched = co_await std::move(fetch);
  if (fetched) dictation::adopt_bootstrap(*app, fetched.take(), epoch);
  co_return account_view(state);
}

rt::Task<Result<AccountView>> sign_in(ContextHandle ctx, std::string email, std::string password) {
  return sign_in_with(std::move(ctx), password_call, std::move(email), std::move(password));
}

rt::Task<Result<AccountView>> verify_code(ContextHandle ctx, std::string email, std::string code) {
  return sign_in_with(std::move(ctx), code_call, std::move(email), std::move(code));
}

rt::Task<Result<void>> request_code(dictation::AppHandle app, std::string email) {
  auto client = app->state->client();
  if (!client) co_return std::move(client).error();
  auto request = client->request_code(std::move(email));
  co_return co_await std::move(request);
}

rt::Task<AccountView> sign_out(ContextHandle ctx) {
  auto acquire = account_lock().acquire();
  auto guard = co_await std::move(acquire);
  auto session = forget_account(*ctx->app->state);
  auto rest = finish_sign_out(ctx, std::move(session), std::nullopt, false);
  co_await std::move(rest);
  co_return account_view(*ctx->app->state);
}

rt::Task<void> signed_out_by_site(ContextHandle ctx) {
  auto acquire = account_lock().acquire();
  auto guard = co_await std::move(acquire);
  auto session = forget_account(*ctx->app->state);
  auto rest = finish_sign_out(ctx, std::move(session), std::nullopt, true);
  co_await std::move(rest);
}

namespace detail {

void sign_out_for_new_address(const ContextHandle& ctx, const std::string& old_base) {
  auto session = forget_account(*ctx->app->state);
  ctx->app->rt().spawn(sign_out_later(ctx, std::move(session), old_base));
}

}  // namespace detail

}  // namespace velmorin::commands
