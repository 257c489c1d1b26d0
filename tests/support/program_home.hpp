// The real program run from a fresh home under the test command's peers: its folders, its
// files, the stored sign-in, and starting it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::test {

inline constexpr auto kProgramStart = std::chrono::seconds(60);  // WebKit's first view is slow
inline const std::string kProgramIdentifier = "com.velmorin.desktop";

class FakeService;

// The stored sign-in, as a user who signed in earlier has it.
bool store_sign_in(const std::string& session_json);
void forget_sign_in();
// Signs in to `service` as its user and stores that session; what went wrong, if anything.
Result<void> store_sign_in_to(const FakeService& service);

class ProgramHome : public ::testing::Test {
 protected:
  void SetUp() override;  // skips without the peers

  std::filesystem::path dir(const char* name) const { return root_.path() / name; }
  std::filesystem::path settings_file() const;
  std::filesystem::path log_file() const;
  std::filesystem::path autostart_file() const;
  bool settings_intact() const;

  // velmorin-desktop with `args`, from the test's own build folder.
  Program launch(std::vector<std::string> args = {});
  // Reads its output until a line holds `needle`.
  static bool said(Program& p, const std::string& needle);

  TempDir root_;

 private:
  static std::optional<std::string> pulse_server();
  ScopedEnv env_home_{"HOME", (root_.path() / "home").string()};
  ScopedEnv env_config_{"XDG_CONFIG_HOME", (root_.path() / "config").string()};
  ScopedEnv env_state_{"XDG_STATE_HOME", (root_.path() / "state").string()};
  ScopedEnv env_cache_{"XDG_CACHE_HOME", (root_.path() / "cache").string()};
  ScopedEnv env_data_{"XDG_DATA_HOME", (root_.path() / "data").string()};
  // The audio server stays where the peers put it; the runtime folder (our lock) is fresh.
  ScopedEnv pulse_{"PULSE_SERVER", pulse_server()};
  ScopedEnv env_run_{"XDG_RUNTIME_DIR", (root_.path() / "run").string()};
  // As a desktop runs it: GTK's accessibility bridge on, whatever the test command's own setting.
  ScopedEnv env_bridge_{"NO_AT_BRIDGE", std::nullopt};
};

}  // namespace velmorin::test
