// The real program opens the web-app window for a signed-in user: the launch route fetches the
// signed-in address from the local test service and the window's site view loads it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/fake_service.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_windows.hpp"

namespace velmorin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 60s;  // a loaded machine builds WebKit's first view slowly

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = kStart) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool store_sign_in(const std::string& session_json) {
  FILE* p = ::popen(
      "secret-tool store --label=Velmorin service com.velmorin.desktop account session", "w");
  if (!p) return false;
  std::fputs(session_json.c_str(), p);
  return ::pclose(p) == 0;
}

TEST(WebAppProgram, ASignedInLaunchOpensTheWindowAtTheSiteSignedIn) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the test command's peers";
  TempDir root;
  for (const char* d : {"home", "config", "state", "cache", "data", "run"})
    fs::create_directories(root.path() / d);
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  ScopedEnv state{"XDG_STATE_HOME", (root.path() / "state").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (root.path() / "cache").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv run{"XDG_RUNTIME_DIR", (root.path() / "run").string()};
  ScopedEnv bridge{"NO_AT_BRIDGE", std::string("1")};

  auto started = FakeService::start();
  ASSERT_TRUE(started) << started.error().chain();
  auto& service = **started;
  // A user who signed in earlier: tokens the service knows, kept in the keyring.
  const auto& o = service.options();
  auto login = json::Value::parse(output_of(
      "curl -s -H 'Content-Type: application/json' -d '" +
      json::Value{{"email", o.email}, {"password", o.password}, {"device_name", "test"}}.dump() +
      "' " + service.base_url() + "/api/v1/auth/login"), nullptr, false);
  ASSERT_TRUE(login.is_object() && login.contains("access_token")) << login.dump();
  ASSERT_TRUE(store_sign_in(json::Value{{"access_token", login["access_token"]},
                                        {"refresh_token", login["refresh_token"]},
                                        {"expires_at", 4102444800},
                                        {"email", o.email}}
                                .dump()));
  struct Forget {
    ~Forget() { (void)std::system("secret-tool clear service com.velmorin.desktop account session"); }
  } forget;
  auto settings =
      root.path() / "home" / "Library" / "Application Support" / "Velmorin Desktop" / "settings.json";
  fs::create_directories(settings.parent_path());
  write_file(settings, json::Value{{"account_email", o.email},
                                   {"onboarding_complete", true},
                                   {"start_at_login", false},
                                   {"base_url", service.base_url()}}
                           .dump());

  auto p = Program::start("velmorin-desktop", {});
  ASSERT_TRUE(p) << p.error().chain();
  // The hand-over's address, then the site view loading it.
  EXPECT_TRUE(eventually([&] { return !service.requests_to("/api/v1/auth/web_session").empty(); }));
  ASSERT_TRUE(eventually([&] { return !service.requests_to("/session/open").empty(); }));
  auto opened = service.requests_to("/session/open");
  EXPECT_NE(opened[0].target.find("ticket=vws_"), std::string::npos) << opened[0].target;
  EXPECT_TRUE(eventually([] { return x_window_viewable("Velmorin"); }));

  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace velmorin::test
