/*
 * Gives each test its own folders, puts a real session into the keyring through the secret-tool
 * command, and starts the program against both. The fixture's members set the environment before
 * `SetUp` runs, and a launched child inherits it, so the paths built here from `root_` are the
 * ones it is given.
 */
#include "support/program_home.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "api/client.hpp"
#include "api/records.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "support/fake_service.hpp"

namespace velmorin::test {

namespace fs = std::filesystem;

bool store_sign_in(const std::string& session_json) {
  // The session goes through standard input, which keeps it off the command line; pclose waits for
  // the tool and yields its exit status.
  FILE* p = ::popen(
      "secret-tool store --label=Velmorin service com.velmorin.desktop account session", "w");
  if (!p) return false;
  std::fputs(session_json.c_str(), p);
  return ::pclose(p) == 0;
}

void forget_sign_in() {
  (void)std::system("secret-tool clear service com.velmorin.desktop account session");
}

Result<void> store_sign_in_to(const FakeService& service) {
  auto client = api::Client::create(service.base_url());
  if (!client) return client.error();
  auto session = rt::block_on(rt::Runtime::global().executor(),
                              client->login(service.options().email, service.options().password));
  if (!session) return session.error();
  if (!store_sign_in(api::to_text(*session))) return Error("the keyring did not keep the session");
  return ok();
}

// Runs while `pulse_` is initialised, which must come before `env_run_` replaces XDG_RUNTIME_DIR.
// With /run/user/1000 it gives unix:/run/user/1000/pulse/native.
std::optional<std::string> ProgramHome::pulse_server() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run) return std::nullopt;
  return "unix:" + std::string(run) + "/pulse/native";
}

void ProgramHome::SetUp() {
  // The skip returns from this function only, so a derived SetUp has to check IsSkipped itself.
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the test command's peers";
  for (const char* d : {"home", "config", "state", "cache", "data", "run"})
    fs::create_directories(root_.path() / d);
}

fs::path ProgramHome::settings_file() const {
  return dir("home") / "Library" / "Application Support" / "Velmorin Desktop" / "settings.json";
}
fs::path ProgramHome::log_file() const {
  return dir("state") / kProgramIdentifier / "velmorin.log";
}
fs::path ProgramHome::autostart_file() const {
  return dir("config") / "autostart" / (kProgramIdentifier + ".desktop");
}

bool ProgramHome::settings_intact() const {
  auto text = read_file(settings_file());
  return !text.empty() && json::Value::accept(text);
}

Program ProgramHome::launch(std::vector<std::string> args) {
  auto p = Program::start("velmorin-desktop", args);
  if (!p) throw std::runtime_error(p.error().chain());
  return p.take();
}

bool ProgramHome::said(Program& p, const std::string& needle) {
  for (;;) {
    // The limit is for each line, not for the whole search; lines passed over are consumed and not
    // kept.
    auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kProgramStart));
    if (!line) return false;
    if (line->find(needle) != std::string::npos) return true;
  }
}

}  // namespace velmorin::test
