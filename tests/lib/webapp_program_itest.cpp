// The real program opens the web-app window for a signed-in user: the launch route fetches the
// signed-in address from the local test service and the window's site view loads it.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fake_service.hpp"
#include "support/program_home.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using WebAppProgram = ProgramHome;

TEST_F(WebAppProgram, ASignedInLaunchOpensTheWindowAtTheSiteSignedIn) {
  auto started = FakeService::start();
  ASSERT_TRUE(started) << started.error().chain();
  auto& service = **started;
  // A user who signed in earlier: tokens the service knows, kept in the keyring.
  const auto& o = service.options();
  auto stored = store_sign_in_to(service);
  ASSERT_TRUE(stored) << stored.error().chain();
  struct Forget {
    ~Forget() { forget_sign_in(); }
  } forget;
  fs::create_directories(settings_file().parent_path());
  write_file(settings_file(), json::Value{{"account_email", o.email},
                                   {"onboarding_complete", true},
                                   {"start_at_login", false},
                                   {"base_url", service.base_url()}}
                           .dump());

  auto p = launch();
  // The hand-over's address, then the site view loading it.
  EXPECT_TRUE(eventually(
      [&] { return !service.requests_to("/api/v1/auth/web_session").empty(); }, kProgramStart));
  ASSERT_TRUE(
      eventually([&] { return !service.requests_to("/session/open").empty(); }, kProgramStart));
  auto opened = service.requests_to("/session/open");
  EXPECT_NE(opened[0].target.find("ticket=vws_"), std::string::npos) << opened[0].target;
  EXPECT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }, kProgramStart));

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace velmorin::test
