// Signing in by password and by code, and out, against the local service and an in-memory
// credential store; the account commands one at a time.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "commands/commands.hpp"
#include "commands/rig.hpp"
#include "config/file.hpp"
#include "secrets/secrets.hpp"
#include "support/replace.hpp"

namespace velmorin::test {
namespace {

// Asks the rig's in-memory store directly, past the session cached in the state, so the two can be
// checked apart.
std::optional<std::string> stored(const CommandsRig& rig) {
  return rig.store->get(std::string(secrets::kService), std::string(secrets::kAccount));
}

// An empty password stands for the service's right one, so this helper cannot be used to send an
// empty password.
json::Value sign_in_args(const CommandsRig& rig, std::string password = "") {
  const auto& o = rig.service->options();
  return {{"email", o.email}, {"password", password.empty() ? o.password : password}};
}

TEST(SignIn, ByPasswordStoresCachesAndAdoptsTheAccount) {
  CommandsRig rig;
  auto view = rig.answer("sign_in", sign_in_args(rig));
  EXPECT_EQ(view["signed_in"], true);
  EXPECT_EQ(view["email"], rig.service->options().email);
  EXPECT_EQ(view["full_name"], rig.service->options().full_name);

  // One session has to turn up in three places: the cache, the credential store as its text form,
  // and the bearer token of the request that follows the login.
  auto session = rig.state->cached_session.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(stored(rig), api::to_text(*session)) << "saved in the credential store";
  EXPECT_EQ(config::load().account_email, rig.service->options().email) << "saved in the file";
  EXPECT_TRUE(rig.state->cached_bootstrap.get()) << "the account's bootstrap adopted";
  std::vector<std::string> paths;
  for (const auto& r : rig.service->requests()) paths.push_back(r.path);
  // The whole list is compared, so a request too many or the two in the wrong order fails. The
  // bootstrap has to come second because it needs the token from the login.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/auth/login", "/api/v1/dictation/bootstrap"}));
  EXPECT_EQ(rig.service->requests_to("/api/v1/dictation/bootstrap")[0].header("Authorization"),
            "Bearer " + session->access_token);
  // The account commands open and hide no window.
  EXPECT_TRUE(rig.shell.windows->routes.list().empty());
  EXPECT_EQ(rig.main_window->hides, 0);
}

TEST(SignIn, FailuresAnswerTheOutermostMessageAndChangeNothing) {
  CommandsRig rig;
  auto wrong = rig.rejection("sign_in", sign_in_args(rig, "not the password"));
  EXPECT_FALSE(wrong.empty());
  // Context layers are joined with ": ", so its absence shows that the page got the outermost
  // message alone.
  EXPECT_EQ(wrong.find(": "), std::string::npos) << "no chain of context: " << wrong;

  // Points the client away from the fake service, so the next two commands fail for want of a
  // connection and not for a wrong password.
  rig.state->settings.with([](config::Settings& s) { s.base_url = "http://127.0.0.1:9"; });
  auto unreachable = rig.rejection("sign_in", sign_in_args(rig));
  EXPECT_FALSE(unreachable.empty());
  auto code = rig.rejection("verify_code", {{"email", "a@b"}, {"code", "1"}});
  EXPECT_FALSE(code.empty());
  EXPECT_FALSE(rig.state->settings.get().account_email);
  EXPECT_FALSE(rig.state->cached_session.get());
  EXPECT_FALSE(stored(rig));
  // The write count is checked as well because a session saved and then deleted would also leave
  // the store empty.
  EXPECT_EQ(rig.store->writes(), 0);
}

TEST(SignIn, AFailingCredentialStoreStillSignsInForThisRun) {
  CommandsRig rig;
  // Writes to the store now fail while the service works as before. The session then lives in the
  // cache alone and is not found in the store by a later run.
  rig.store->set_faults({.write = true});
  log::Capture cap;
  auto view = rig.answer("sign_in", sign_in_args(rig));
  EXPECT_EQ(view["signed_in"], true);
  EXPECT_TRUE(rig.state->cached_session.get());
  EXPECT_FALSE(stored(rig));
  EXPECT_TRUE(cap.contains("could not save the session")) << cap.text();
}

TEST(SignIn, ABootstrapFailureStillAnswersSignedIn) {
  CommandsRig rig;
  // The login itself still succeeds. The account counts as signed in without its bootstrap, and
  // the cache for that stays empty.
  rig.service->script("GET", "/api/v1/dictation/bootstrap", test::Reply::json(500, "{}"));
  auto view = rig.answer("sign_in", sign_in_args(rig));
  EXPECT_EQ(view["signed_in"], true);
  EXPECT_FALSE(rig.state->cached_bootstrap.get());
}

TEST(SignIn, ByAnEmailedCode) {
  CommandsRig rig;
  const auto email = rig.service->options().email;
  EXPECT_TRUE(rig.answer("request_code", {{"email", email}}).is_null());
  EXPECT_FALSE(rig.state->settings.get().account_email) << "asking for a code changes nothing";
  auto code = rig.service->mailed_code(email);
  ASSERT_TRUE(code);
  auto view = rig.answer("verify_code", {{"email", email}, {"code", *code}});
  EXPECT_EQ(view["signed_in"], true);
  // The code travels to the service under the key "otp", although the command calls it "code".
  auto sent = rig.service->requests_to("/api/v1/auth/passwordless_verify").at(0).json();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["otp"], *code);
  EXPECT_EQ((*sent)["email"], email);

  // The text in the service's error body becomes the rejection as it stands, with nothing put
  // around it.
  rig.service->script("POST", "/api/v1/auth/passwordless",
                      test::Reply::json(422, R"({"error":"That address cannot get codes"})"));
  EXPECT_EQ(rig.rejection("request_code", {{"email", "x@velmorin.test"}}),
            "That address cannot get codes");
}

TEST(SignOut, ForgetsEverythingRevokesAndDeletes) {
  CommandsRig rig;
  rig.answer("sign_in", sign_in_args(rig));
  // A copy taken before the sign-out, which empties the cache; its refresh token is needed below
  // to check the revocation.
  auto session = *rig.state->cached_session.get();
  // Plants one thing that has to go with the account, the recogniser token, and one that has to
  // stay, the finished onboarding.
  rig.state->recogniser_token.set(dictation::RecogniserToken{"stt", ~0ull});
  rig.state->settings.with([](config::Settings& s) { s.onboarding_complete = true; });

  auto view = rig.answer("sign_out");
  EXPECT_EQ(view["signed_in"], false);
  EXPECT_TRUE(view["email"].is_null());
  EXPECT_FALSE(rig.state->cached_session.get());
  EXPECT_FALSE(rig.state->cached_bootstrap.get());
  EXPECT_FALSE(rig.state->recogniser_token.get());
  EXPECT_FALSE(stored(rig));
  auto saved = config::load();
  EXPECT_FALSE(saved.account_email);
  EXPECT_TRUE(saved.onboarding_complete) << "other settings stay";
  EXPECT_EQ(rig.service->revoked_refresh_tokens(), std::vector<std::string>{session.refresh_token});
  auto journal = rig.shell.journal->list();
  // The web-app window's own data is forgotten too, and just once.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "webapp forget"), 1);
}

TEST(SignOut, WithoutACachedSessionNoRevocationButTheItemGoes) {
  CommandsRig rig;
  // The session is in the store but not in memory, as the next checks need: revocation works from
  // the cached session, so no logout request is made, while the stored item is deleted all the
  // same.
  rig.sign_in(/*cache=*/false);
  ASSERT_TRUE(stored(rig));
  auto view = rig.answer("sign_out");
  EXPECT_EQ(view["signed_in"], false);
  EXPECT_TRUE(rig.service->requests_to("/api/v1/auth/logout").empty());
  EXPECT_FALSE(stored(rig));
}

TEST(SignOut, AnUnreachableServiceStillDeletesTheItem) {
  CommandsRig rig;
  rig.sign_in();
  rig.state->settings.with([](config::Settings& s) { s.base_url = "http://127.0.0.1:9"; });
  // The revocation cannot get through here, and neither the answer nor the delete depends on it.
  EXPECT_EQ(rig.answer("sign_out")["signed_in"], false);
  EXPECT_FALSE(stored(rig));
}

TEST(SignOut, BySiteShowsTheSignInView) {
  CommandsRig rig;
  rig.sign_in();
  run(commands::signed_out_by_site(rig.ctx));
  EXPECT_FALSE(rig.state->settings.get().account_email);
  EXPECT_FALSE(stored(rig));
  // A sign-out that starts from the site brings up the "sign-in" route, and the session is still
  // revoked at the service.
  EXPECT_EQ(rig.shell.windows->routes.list(), std::vector<std::optional<std::string>>{"sign-in"});
  EXPECT_EQ(rig.service->revoked_refresh_tokens().size(), 1u);
}

// A sign-out asked while a sign-in waits for the service runs after it, whole: the account ends
// signed out, with nothing stored.
TEST(AccountRulings, SignInAndSignOutDoNotInterleave) {
  CommandsRig rig;
  // The held sign-in answers with a session the service knows.
  const auto& o = rig.service->options();
  // A real login made outside the commands, to get tokens that the service issued itself. Invented
  // ones would not show up in its list of revoked tokens.
  auto known = run(rig.client().login(o.email, o.password));
  ASSERT_TRUE(known);
  json::Value reply = {{"access_token", known->access_token},
                       {"refresh_token", known->refresh_token},
                       {"expires_in", 3600},
                       {"user", {{"email", o.email}, {"full_name", o.full_name}}}};
  auto held = test::Reply::json(200, json::compact(reply));
  held.hang = true;
  rig.service->script("POST", "/api/v1/auth/login", held, 1);

  auto in = rig.call("sign_in", sign_in_args(rig));
  // The direct login was request 1, so request 2 is the command's own. From here on the sign-in is
  // known to be waiting for the service.
  ASSERT_TRUE(rig.service->wait_for_requests(2, 5s));
  auto out = rig.call("sign_out");
  // Expects the wait to run out. On a slow machine this can miss an overlap but cannot report one
  // that did not happen.
  EXPECT_FALSE(out.resolver->wait(100ms)) << "the sign-out ran inside the sign-in";
  rig.service->release_hung();
  ASSERT_TRUE(in.resolver->wait());
  ASSERT_TRUE(out.resolver->wait());
  ASSERT_TRUE(in.resolver->resolved()) << in.resolver->rejected().value_or("");
  EXPECT_EQ((*in.resolver->resolved())["signed_in"], true);
  EXPECT_EQ((*out.resolver->resolved())["signed_in"], false);
  EXPECT_FALSE(rig.state->settings.get().account_email);
  EXPECT_FALSE(rig.state->cached_session.get());
  EXPECT_FALSE(stored(rig));
  // The token revoked is the one the held sign-in brought, so the sign-out began after that
  // session had been adopted and not before.
  EXPECT_EQ(rig.service->revoked_refresh_tokens(), std::vector<std::string>{known->refresh_token})
      << "the new session was revoked";
}

// The templates fetch of the old account, still out when the account signs out, stores nothing.
TEST(AccountRulings, WorkBegunForTheOldAccountStoresNothing) {
  CommandsRig rig;
  rig.sign_in();
  rig.service->script("GET", "/api/v1/dictation/bootstrap", test::Reply::hung(), 1);
  auto templates = rig.call("templates");
  ASSERT_TRUE(rig.service->wait_for_requests(2, 5s));
  // The fetch is still held at the service, and the sign-out is answered without waiting for it.
  EXPECT_EQ(rig.answer("sign_out")["signed_in"], false);
  rig.service->release_hung();
  ASSERT_TRUE(templates.resolver->wait());
  // The answer released above belongs to an account that is gone. It must neither fill the cache
  // nor send the bar an event.
  EXPECT_FALSE(rig.state->cached_bootstrap.get());
  EXPECT_TRUE(rig.shell.pages->payloads(dictation::kBarEvent).empty());
}

// A credential store whose writes wait at a gate.
class GatedStore final : public os::CredentialStore {
 public:
  explicit GatedStore(std::shared_ptr<os::CredentialStore> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<os::CredentialEntry>> open(std::string_view service,
                                                    std::string_view account) override {
    auto entry = VTRY(inner_->open(service, account));
    return std::unique_ptr<os::CredentialEntry>(new Entry(this, std::move(entry)));
  }
  // Opens the gate for good: writes that come later pass without stopping. The lock is let go
  // before the notify, so a woken writer can take it at once.
  void release() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True from the moment a write first reaches the gate. The count does not go down again, so it
  // stays true after the release.
  bool writer_waiting() {
    std::lock_guard lock(m_);
    return waiting_ > 0;
  }

 private:
  class Entry final : public os::CredentialEntry {
   public:
    Entry(GatedStore* store, std::unique_ptr<os::CredentialEntry> inner)
        : store_(store), inner_(std::move(inner)) {}
    Result<std::string> read() override { return inner_->read(); }
    Result<void> write(std::string_view secret) override {
      std::unique_lock lock(store_->m_);
      ++store_->waiting_;
      // The predicate is checked before sleeping, so a write that arrives after the release does
      // not wait for a notify that has already gone by.
      store_->cv_.wait(lock, [&] { return store_->open_; });
      // The lock guards the gate and not the inner store, so it is dropped before the real write.
      lock.unlock();
      return inner_->write(secret);
    }
    Result<void> remove() override { return inner_->remove(); }

   private:
    GatedStore* store_;
    std::unique_ptr<os::CredentialEntry> inner_;
  };
  std::shared_ptr<os::CredentialStore> inner_;
  // Guards open_ and waiting_, which the test thread and the writing thread share.
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A refreshed session still being saved when the sign-out starts is saved first, then deleted.
TEST(AccountRulings, ASaveInFlightLandsBeforeTheSignOutsDelete) {
  CommandsRig rig;
  rig.sign_in();
  // An expiry of 0 lies in the past, so the next command that needs a token has to refresh the
  // session and save it again.
  rig.state->cached_session.with([](std::optional<api::Session>& s) { s->expires_at = 0; });
  auto gated = std::make_shared<GatedStore>(rig.store);
  // Puts the gate in front of the rig's store for this scope. stored() still asks the inner store,
  // so it sees what really landed there.
  Replace<std::shared_ptr<os::CredentialStore>> installed(os::installed_credential_store(), gated);
  auto templates = rig.call("templates");  // refreshes the token, then saves it
  // Without this wait the sign-out could start before the save and the order under test would not
  // arise.
  ASSERT_TRUE(soon([&] { return gated->writer_waiting(); }));
  auto out = rig.call("sign_out");
  // The logout request shows that the sign-out is under way while the save is still held; what it
  // has left to do is the delete, which must not finish yet.
  ASSERT_TRUE(soon([&] { return !rig.service->requests_to("/api/v1/auth/logout").empty(); }));
  EXPECT_FALSE(out.resolver->wait(100ms)) << "the delete did not wait for the save";
  gated->release();
  ASSERT_TRUE(out.resolver->wait());
  ASSERT_TRUE(templates.resolver->wait());
  // In the other order the late save would put the refreshed session back after the delete.
  EXPECT_FALSE(stored(rig)) << "the refreshed session outlived the sign-out";
  EXPECT_FALSE(rig.state->cached_session.get());
}

// Another service address while signed in signs out first: the old service's session is
// revoked there, and none of its tokens goes to the new address.
TEST(AccountRulings, AnotherServiceAddressSignsOutFirst) {
  CommandsRig rig;
  auto session = rig.sign_in();
  auto other = test::FakeService::start();
  ASSERT_TRUE(other);
  // The address goes in with a trailing slash and comes back without it, so addresses are brought
  // to one form before they are kept.
  auto view = rig.answer("update_preferences", {{"patch", {{"base_url", (*other)->base_url() + "/"}}}});
  EXPECT_EQ(view["signed_in"], false);
  EXPECT_EQ(view["base_url"], (*other)->base_url());
  // Polled because the command may answer before the old account's clean-up has finished.
  ASSERT_TRUE(soon([&] { return !stored(rig); }));
  EXPECT_EQ(rig.service->revoked_refresh_tokens(), std::vector<std::string>{session.refresh_token});
  // Not one request reached the new service, so no token of the old one can have been sent to it.
  EXPECT_TRUE((*other)->requests().empty());
  EXPECT_FALSE(rig.state->cached_session.get());
  ASSERT_TRUE(soon([&] {
    auto j = rig.shell.journal->list();
    return std::count(j.begin(), j.end(), "webapp forget") == 1;
  }));

  // The same service under another spelling keeps the account.
  auto again = rig.sign_in();
  // Two slashes give the same address once trimmed, so this is no change of service and the
  // account stays.
  rig.answer("update_preferences", {{"patch", {{"base_url", (*other)->base_url() + "//"}}}});
  EXPECT_TRUE(rig.state->settings.get().account_email);
}

TEST(AccountRulings, NoArgumentOrAnswerIsLogged) {
  CommandsRig rig;
  // Set up before the first command, so the failed sign-in is covered as well as the successful
  // ones.
  log::Capture cap;
  const auto& o = rig.service->options();
  rig.rejection("sign_in", sign_in_args(rig, "hunter2-wrong-password"));
  rig.answer("sign_in", sign_in_args(rig));
  rig.answer("request_code", {{"email", o.email}});
  auto code = *rig.service->mailed_code(o.email);
  rig.answer("verify_code", {{"email", o.email}, {"code", code}});
  rig.answer("update_preferences", {{"patch", {{"sounds", false}}}});
  rig.answer("sign_out");
  const auto text = cap.text();
  // The list is read after all the commands have run, so it holds the tokens of both sign-ins. The
  // passwords and the emailed code are looked for separately below.
  for (const auto& secret : rig.service->issued_secrets()) EXPECT_EQ(text.find(secret), std::string::npos);
  for (const std::string& s : {std::string("hunter2-wrong-password"), o.password, code})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace velmorin::test
