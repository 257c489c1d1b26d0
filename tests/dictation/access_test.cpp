/*
 * Exercises the token lookup of the dictation state against a scripted service, a credential store
 * and a clock the tests can read. A test puts a session in the cache or the store, asks for the
 * token, then checks the result against the refresh requests, the store writes and the session
 * left in the cache. The last test spawns the lookup on the runtime instead of running it to its
 * end, so that a sign-out can fall in the middle of a refresh.
 */
#include "dictation/credentials.hpp"
#include "dictation/state.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/file.hpp"
#include "support/engine_rig.hpp"

namespace velmorin::dictation {
namespace {

using test::run;

constexpr const char* kRefresh = "/api/v1/auth/refresh";

// The client and the sender move into the coroutine frame, but state is a reference and has to
// outlive the task. The result travels through the oneshot because nobody awaits a spawned task.
rt::Task<void> token_into(AppState& state, api::Client client,
                          rt::OneshotSender<Result<std::string>> out) {
  auto job = state.access_token(std::move(client));
  out.send(co_await std::move(job));
}

class AccessToken : public ::testing::Test {
 protected:
  Result<std::string> token() { return run(rig.state->access_token(rig.client())); }
  // Counts since the last clear_requests, so a loop over cases has to clear first.
  std::size_t refreshes() { return rig.service->requests_to(kRefresh).size(); }
  std::uint64_t now() { return rig.clock.unix_seconds(); }
  test::EngineRig rig;
};

TEST_F(AccessToken, FreshnessWithTheMargin) {
  struct Case {
    const char* name;
    std::uint64_t expires_in;  // from now
    bool refreshed;
  };
  // More than 120 s must be left: at now = 1000 an expiry of 1121 is used as it is, while 1120 is
  // refreshed.
  const Case cases[] = {
      {"121 s left", 121, false},
      {"exactly 120 s left", 120, true},
      {"expired", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = rig.sign_in();
    session.expires_at = now() + c.expires_in;
    rig.state->cached_session.set(session);
    rig.service->clear_requests();
    // Taken after sign_in, which writes to the store itself, so the difference is what token()
    // wrote.
    int writes = rig.store->writes();

    auto t = token();
    ASSERT_TRUE(t) << t.error().chain();
    auto cached = *rig.state->cached_session.get();
    EXPECT_EQ(refreshes(), c.refreshed ? 1u : 0u);
    EXPECT_EQ(rig.store->writes() - writes, c.refreshed ? 1 : 0);
    if (c.refreshed) {
      EXPECT_NE(*t, session.access_token);
      EXPECT_EQ(cached.access_token, *t);
      EXPECT_EQ(cached.expires_at, now() + 3600);
      EXPECT_EQ(cached.email, session.email);
      // Store and cache must hold the same session, or a later load would bring back the replaced
      // token.
      EXPECT_EQ(secrets::load(*rig.store), cached);
    } else {
      EXPECT_EQ(*t, session.access_token);
      EXPECT_EQ(cached, session);
    }
  }
}

TEST_F(AccessToken, RefreshReplies) {
  struct Case {
    const char* name;
    std::string reply;  // {access} stands for the old access token
    bool changes;
    std::optional<std::uint64_t> expires_in;  // what the new expiry counts
    bool keeps_refresh_token;
  };
  // The huge lifetime is UINT64_MAX: added to now = 1000 it would wrap to 999 and look expired, so
  // the expiry is expected to stop at UINT64_MAX.
  const Case cases[] = {
      {"without refresh token or lifetime", R"({"access_token":"vat_new"})", true, 3600, true},
      {"with a lifetime", R"({"access_token":"vat_new","refresh_token":"vrt_new","expires_in":60})",
       true, 60, false},
      {"a lifetime too large to add", R"({"access_token":"vat_new","expires_in":18446744073709551615})",
       true, std::nullopt, true},
      {"the same access token", R"({"access_token":"{access}","expires_in":60})", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = rig.sign_in();
    session.expires_at = now();
    rig.state->cached_session.set(session);
    auto reply = c.reply;
    // The old token is known only at run time, so it is filled in here; 8 is the length of
    // "{access}".
    if (auto at = reply.find("{access}"); at != std::string::npos)
      reply.replace(at, 8, session.access_token);
    rig.service->script("POST", kRefresh, test::Reply::json(200, reply), 1);
    int writes = rig.store->writes();

    auto t = token();
    ASSERT_TRUE(t);
    auto cached = *rig.state->cached_session.get();
    // Getting the old access token back counts as no change, so the 60 s lifetime in that reply is
    // ignored too.
    if (!c.changes) {
      // Nothing stored: the next call refreshes again.
      EXPECT_EQ(cached, session);
      EXPECT_EQ(rig.store->writes(), writes);
      continue;
    }
    EXPECT_EQ(*t, "vat_new");
    EXPECT_EQ(cached.access_token, "vat_new");
    // A reply without a refresh token must not erase the old one, which the next refresh still
    // needs.
    EXPECT_EQ(cached.refresh_token, c.keeps_refresh_token ? session.refresh_token : "vrt_new");
    EXPECT_EQ(cached.expires_at, c.expires_in ? now() + *c.expires_in : UINT64_MAX);
    EXPECT_EQ(rig.store->writes(), writes + 1);
  }
}

TEST_F(AccessToken, AFailedRefreshChangesNothing) {
  log::Capture logs;
  auto session = rig.sign_in();
  session.expires_at = now();
  rig.state->cached_session.set(session);
  // Scripted without a count, because the second call below has to meet the same refusal.
  rig.service->script("POST", kRefresh, test::Reply::json(401, R"({"error":"Invalid refresh token"})"));
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().chain(), "Invalid refresh token");
  EXPECT_EQ(*rig.state->cached_session.get(), session);
  // A refused refresh leaves the account signed in, unlike an unreadable stored session, which
  // signs it out in TheSavedSignIn.
  EXPECT_TRUE(rig.state->settings.get().account_email);
  EXPECT_TRUE(logs.records().empty());
  // Tried again at every call.
  ASSERT_FALSE(token());
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(AccessToken, TheSavedSignIn) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> stored;  // "valid": a real session
    std::string error;                  // empty: the token comes
  };
  const std::string unreadable(kSignInUnreadable);
  const Case cases[] = {
      {"not signed in", false, std::nullopt, std::string(kSignInFirst)},
      {"a readable item", true, "valid", ""},
      {"no item", true, std::nullopt, unreadable},
      {"an item that is not a session", true, R"({"access_token":"x"})", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing case changes the settings and one case expects zero store reads, so the cases
    // cannot share the fixture's rig.
    test::EngineRig r;
    std::optional<api::Session> session;
    // With the cache left empty, the token has to come from the store.
    if (c.signed_in) session = r.sign_in(/*cache=*/false);
    if (!c.stored) secrets::clear(*r.store);
    else if (*c.stored != "valid") r.store->put("com.velmorin.desktop", "session", *c.stored);

    auto t = run(r.state->access_token(r.client()));
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().chain();
      EXPECT_EQ(*t, session->access_token);
      EXPECT_EQ(r.state->cached_session.get(), session);
      // Cached: the store is not read again.
      int reads = r.store->reads();
      ASSERT_TRUE(run(r.state->access_token(r.client())));
      EXPECT_EQ(r.store->reads(), reads);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), c.error);
    if (!c.signed_in) {
      // The missing account in the settings decides before the store is touched.
      EXPECT_EQ(r.store->reads(), 0);
      continue;
    }
    // Signed out locally, and saved so.
    EXPECT_FALSE(r.state->settings.get().account_email);
    EXPECT_FALSE(config::load().account_email);
    // The error changes from unreadable to sign-in-first, because the first failure has removed
    // the account.
    auto again = run(r.state->access_token(r.client()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kSignInFirst);
  }
}

TEST_F(AccessToken, ARefreshForASignedOutAccountIsNeitherStoredNorUsed) {
  auto session = rig.sign_in();
  session.expires_at = now();
  rig.state->cached_session.set(session);
  // The held reply carries a good token, so it is the sign-out and not the reply that makes the
  // call fail.
  auto hung = test::Reply::hung();
  hung.body = R"({"access_token":"vat_late","refresh_token":"vrt_late"})";
  rig.service->script("POST", kRefresh, hung, 1);
  rig.service->clear_requests();
  auto [tx, rx] = rt::oneshot<Result<std::string>>();
  rt::Runtime::global().spawn(token_into(*rig.state, rig.client(), std::move(tx)));
  // The refresh must have reached the service before the sign-out, or the test would not cover a
  // reply that comes too late.
  ASSERT_TRUE(rig.service->wait_for_requests(1, std::chrono::seconds(5)));

  // The account signs out while the refresh is under way.
  rig.state->advance_account_epoch();
  rig.state->cached_session.set(std::nullopt);
  secrets::clear(*rig.store);
  // Taken after the clear, so that removing the session does not count as a write by the late
  // refresh.
  int writes = rig.store->writes();
  rig.service->release_hung();

  auto t = rx.recv_blocking();
  // The outer check says that the task sent something, the inner one that what it sent is an
  // error.
  ASSERT_TRUE(t && !*t);
  EXPECT_EQ(t->error().message(), kSignInFirst);
  EXPECT_FALSE(rig.state->cached_session.get());
  EXPECT_EQ(rig.store->writes(), writes);
  EXPECT_EQ(rig.store->items(), 0u);
}

}  // namespace
}  // namespace velmorin::dictation
