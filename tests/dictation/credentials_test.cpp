/*
 * Checks how the credentials for live recognition are put together from two parts, the bootstrap
 * settings and a recogniser token, which have a cache slot each in the shared state. A usable slot
 * saves a request; otherwise the service is asked and the slot filled. The tests fill or empty the
 * slots, move the clock, and then count requests per path to see which part was fetched. The
 * fixture signs in first, since without an account the lookup ends in an error.
 */
#include "dictation/credentials.hpp"

#include <gtest/gtest.h>

#include "support/engine_rig.hpp"

namespace velmorin::dictation {
namespace {

using test::run;

class SttCredentials : public ::testing::Test {
 protected:
  void SetUp() override { rig.sign_in(); }
  Result<stream::Credentials> credentials() { return run(stt_credentials(rig.app)); }
  std::size_t requests(const char* path) { return rig.service->requests_to(path).size(); }
  // The socket address is what makes a cached record usable; an empty one makes stt_credentials
  // fetch the settings again.
  api::Bootstrap with_socket(std::string url) {
    api::Bootstrap b;
    b.default_language = "en-US";
    b.stt.websocket_url = std::move(url);
    return b;
  }
  test::EngineRig rig;
};

constexpr const char* kBootstrap = "/api/v1/dictation/bootstrap";
constexpr const char* kSttToken = "/api/v1/dictation/stt_token";

TEST_F(SttCredentials, ReusesTheCachedSettingsAndToken) {
  rig.state->cached_bootstrap.set(with_socket("ws://127.0.0.1:9/"));
  auto first = credentials();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->stt.websocket_url, "ws://127.0.0.1:9/");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first->token.rfind("stt_", 0), 0u);
  EXPECT_NE(first->token, rig.state->cached_session.get()->access_token);
  EXPECT_EQ(rig.state->recogniser_token.get()->expires_at, rig.clock.unix_seconds() + 5400);

  // One of the 5400 s is left and the token is still reused: there is no margin here like the 120
  // s of the access token.
  rig.clock.advance(std::chrono::seconds(5399));
  auto second = credentials();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(requests(kBootstrap), 0u);
  EXPECT_EQ(requests(kSttToken), 1u);

  // A token whose expiry is now is asked for again.
  rig.clock.advance(std::chrono::seconds(1));
  auto third = credentials();
  ASSERT_TRUE(third);
  EXPECT_NE(third->token, first->token);
  EXPECT_EQ(requests(kSttToken), 2u);
}

TEST_F(SttCredentials, FetchesSettingsWithoutAdoptingThem) {
  struct Case {
    const char* name;
    std::optional<api::Bootstrap> cached;
  };
  // A record with an empty socket address is treated like no record at all.
  const Case cases[] = {{"nothing cached", std::nullopt},
                        {"a cached record without a socket", with_socket("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.state->cached_bootstrap.set(c.cached);
    rig.service->clear_requests();
    auto prefs = rig.service->bootstrap();
    // Differs from the current setting, so that adopting the fetched preferences would show in the
    // settings check below.
    prefs["desktop_preferences"] = {{"sounds", false}};
    rig.service->set_bootstrap(prefs);

    auto got = credentials();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(requests(kBootstrap), 1u);
    // with_socket does not set the environment, so this value shows that the fetched record was
    // used.
    EXPECT_EQ(got->stt.environment, "test");
    auto cached = rig.state->cached_bootstrap.get();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->stt, got->stt);
    EXPECT_TRUE(rig.state->settings.get().sounds);  // not adopted
    EXPECT_EQ(rig.shell.pages->emitted.size(), 0u);
  }
}

TEST_F(SttCredentials, ARecordThatAdvertisesNoSocketIsFetchedAtEveryStart) {
  auto record = rig.service->bootstrap();
  record["stt"]["websocket_url"] = "";
  rig.service->set_bootstrap(record);
  ASSERT_TRUE(credentials());
  ASSERT_TRUE(credentials());
  // The record is kept in the slot, yet with no socket address it does not spare the second call
  // its request. The missing address is no error in itself.
  EXPECT_EQ(requests(kBootstrap), 2u);
  EXPECT_TRUE(rig.state->cached_bootstrap.get());
}

TEST_F(SttCredentials, Failures) {
  struct Case {
    const char* name;
    const char* path;
    test::Reply reply;
    std::string error;
  };
  const std::string base = rig.service->base_url();
  // A 404 becomes a message that names the server, the method and the path, while a 403 passes on
  // the server's own message.
  const Case cases[] = {
      {"the bootstrap is missing", kBootstrap, test::Reply::json(404, "{}"),
       base + " is missing GET /api/v1/dictation/bootstrap — the server needs updating"},
      {"the recogniser token is missing", kSttToken, test::Reply::json(404, "{}"),
       base + " is missing POST /api/v1/dictation/stt_token — the server needs updating"},
      {"the recogniser token is refused", kSttToken,
       test::Reply::json(403, R"({"message":"Live dictation is not enabled"})"),
       "Live dictation is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.state->cached_bootstrap.set(std::nullopt);
    // An expiry of 1 lies in the past, so the token is asked for, and its text shows afterwards
    // whether a failure touched the slot.
    rig.state->recogniser_token.set(RecogniserToken{"stt_old", 1});
    // A case names only its path, so the reply is scripted for both methods. The one that is not
    // used has to be cleared after the call, or it would linger into the next case.
    rig.service->script("GET", c.path, c.reply, 1);
    rig.service->script("POST", c.path, c.reply, 1);
    auto got = credentials();
    rig.service->clear_scripts();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), c.error);
    EXPECT_EQ(rig.state->recogniser_token.get()->token, "stt_old");
  }
  // Not signed in at all.
  rig.state->cached_session.set(std::nullopt);
  // The account has to go as well as the cached session: with it still set, the session that
  // sign_in saved would be read back from the store.
  rig.state->settings.with([](config::Settings& s) { s.account_email.reset(); });
  auto got = credentials();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kSignInFirst);
}

TEST_F(SttCredentials, SigningOutAndInAgainAsksForANewToken) {
  rig.state->cached_bootstrap.set(with_socket("ws://127.0.0.1:9"));
  auto first = credentials();
  ASSERT_TRUE(first);
  // What signing out does to the account's slots.
  rig.state->advance_account_epoch();
  rig.state->cached_session.set(std::nullopt);
  rig.state->cached_bootstrap.set(std::nullopt);
  // If this slot were kept, the next account would go on with the token of the one before, which
  // has not expired yet.
  rig.state->recogniser_token.set(std::nullopt);
  rig.sign_in();
  auto second = credentials();
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, first->token);
}

}  // namespace
}  // namespace velmorin::dictation
