// A whole sign-in, refresh and sign-out, with every failure logged as the callers log them:
// no password, code, token or signed-in address may reach the log.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "base/log.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_credentials.hpp"
#include "support/fake_service.hpp"

namespace velmorin::api {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::Runtime::global().executor(), std::move(task));
}

constexpr std::string_view kTarget = "velmorin_desktop_lib::commands";

template <class T>
void log_failure(const Result<T>& r, std::string_view doing) {
  if (!r) log::warn(kTarget, "{}: {}", doing, r.error().chain());
}

TEST(SignInLog, HoldsNoSecret) {
  auto started = test::FakeService::start();
  ASSERT_TRUE(started) << started.error().chain();
  auto& service = **started;
  const auto& account = service.options();
  auto store = test::FakeCredentialStore::make();
  auto client = Client::create(service.base_url(), Limits{200ms, 200ms, 200ms}).take();

  log::Capture cap;
  auto wrong = run(client.login(account.email, account.password + "!"));
  log_failure(wrong, "could not sign in");
  auto session = run(client.login(account.email, account.password));
  ASSERT_TRUE(session) << session.error().chain();

  // The store refuses the first save (logged), takes the second.
  store->set_faults({.write = true});
  run(secrets::save_async(*session, store));
  store->set_faults({});
  run(secrets::save_async(*session, store));
  ASSERT_EQ(run(secrets::load_async(store)), *session);

  // Sign-in with an e-mailed code, a wrong one first.
  ASSERT_TRUE(run(client.request_code(account.email)));
  auto code = service.mailed_code(account.email);
  ASSERT_TRUE(code);
  log_failure(run(client.verify_code(account.email, "000000" == *code ? "111111" : "000000")),
              "could not verify the code");
  auto by_code = run(client.verify_code(account.email, *code));
  ASSERT_TRUE(by_code) << by_code.error().chain();

  auto refreshed = run(client.refresh(*session));
  ASSERT_TRUE(refreshed) << refreshed.error().chain();
  run(secrets::save_async(*refreshed, store));
  // The old refresh token was rotated away: this refresh fails.
  log_failure(run(client.refresh(*session)), "could not refresh the session");
  log_failure(run(client.stt_token(refreshed->access_token)), "could not get a recogniser token");
  auto web = run(client.web_session_url(refreshed->access_token, "/notes"));
  ASSERT_TRUE(web) << web.error().chain();
  // A reply that never comes, and an expired token.
  service.script("GET", "/api/v1/dictation/bootstrap", test::Reply::hung(), 1);
  log_failure(run(client.bootstrap(refreshed->access_token)), "could not fetch the bootstrap record");
  service.release_hung();
  service.expire_access_token(by_code->access_token);
  log_failure(run(client.bootstrap(by_code->access_token)), "could not fetch the bootstrap record");

  run(client.logout(refreshed->refresh_token));
  run(client.logout(by_code->refresh_token));
  run(secrets::clear_async(store));
  store->set_faults({.hang = true});
  EXPECT_EQ(run(secrets::load_async(store, 20ms)), std::nullopt);
  store->release();

  std::string text = cap.text();
  EXPECT_GE(cap.records().size(), 7u) << text;  // the failures above were logged
  std::vector<std::string> secrets = service.issued_secrets();
  secrets.push_back(account.password);
  secrets.push_back(account.password + "!");
  ASSERT_GE(secrets.size(), 8u);
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "found " << s << " in\n" << text;
}

}  // namespace
}  // namespace velmorin::api
