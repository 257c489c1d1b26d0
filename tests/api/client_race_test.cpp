// Many calls at once, from several tasks, each with a client of its own, against one service,
// while sessions are saved and read back: every call gets its own answer.
#include <atomic>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_credentials.hpp"
#include "support/fake_service.hpp"

namespace velmorin::api {
namespace {

constexpr int kTasks = 8;
constexpr int kRounds = 5;

rt::Task<void> sign_in_and_back(std::string base, std::string email, std::string password,
                                std::shared_ptr<os::CredentialStore> store,
                                std::shared_ptr<std::atomic<int>> good,
                                rt::OneshotSender<bool> done) {
  for (int i = 0; i < kRounds; ++i) {
    auto client = Client::create(base).take();
    auto session = co_await client.login(email, password);
    if (!session) break;
    auto save = secrets::save_async(*session, store);
    co_await std::move(save);
    auto refresh = client.refresh(*session);
    auto next = co_await std::move(refresh);
    auto boot_task = client.bootstrap(next ? next->access_token : session->access_token);
    auto boot = co_await std::move(boot_task);
    auto load = secrets::load_async(store);
    auto stored = co_await std::move(load);
    if (next && boot && stored) good->fetch_add(1);
    auto bye = client.logout(next ? next->refresh_token : session->refresh_token);
    co_await std::move(bye);
  }
  done.send(true);
}

TEST(ClientRace, ConcurrentCallsEachGetTheirAnswer) {
  auto service = test::FakeService::start().take();
  auto store = test::FakeCredentialStore::make();
  auto good = std::make_shared<std::atomic<int>>(0);
  // The process's runtime: a blocking job may still be leaving its completion post when the
  // task it woke has ended, so a runtime of the test's own could not be stopped safely here.
  auto& runtime = rt::Runtime::global();
  std::vector<rt::Receiver<bool>> waits;
  for (int t = 0; t < kTasks; ++t) {
    auto [tx, rx] = rt::oneshot<bool>();
    runtime.spawn(sign_in_and_back(service->base_url(), service->options().email,
                                   service->options().password, store, good, std::move(tx)));
    waits.push_back(std::move(rx));
  }
  for (auto& w : waits) EXPECT_EQ(w.recv_blocking(), true);
  EXPECT_EQ(good->load(), kTasks * kRounds);
  EXPECT_EQ(service->revoked_refresh_tokens().size(), static_cast<std::size_t>(kTasks * kRounds));
}

}  // namespace
}  // namespace velmorin::api
