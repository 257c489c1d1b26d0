#include "base/log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velmorin::log {
namespace {

TEST(Log, LineLayoutIsUtcWithTargetAndLevel) {
  using namespace std::chrono;
  auto when = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  EXPECT_EQ(format_line(Level::Warn, "velmorin_desktop_lib::stream", "socket closed", when),
            "[2026-03-04][05:06:07][velmorin_desktop_lib::stream][WARN] socket closed");
  EXPECT_EQ(format_line(Level::Error, kLib, "x", when), "[2026-03-04][05:06:07][velmorin_desktop_lib][ERROR] x");
  EXPECT_EQ(format_line(Level::Info, kLib, "x", when), "[2026-03-04][05:06:07][velmorin_desktop_lib][INFO] x");
}

TEST(Log, ThresholdIsInfo) {
  Capture cap;
  info("velmorin_desktop_lib::dictation", "started {}", 1);
  warn("velmorin_desktop_lib::dictation", "careful");
  error("velmorin_desktop_lib::dictation", "failed: {}", "x");
  debug("velmorin_desktop_lib::dictation", "hidden");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "started 1");
  EXPECT_EQ(records[0].target, "velmorin_desktop_lib::dictation");
  EXPECT_EQ(records[2].level, Level::Error);
  EXPECT_FALSE(cap.contains("hidden"));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, FileBeginsAnewBeforePassingTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("velmorin-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  set_stdout(false);
  ASSERT_TRUE(open_file(dir / "nested", 200));
  auto file = dir / "nested" / "velmorin.log";
  // Each line is 60 bytes with its newline: three fit in 200, the fourth starts a new file.
  std::string msg(60 - std::string("[2026-01-01][00:00:00][t][INFO] ").size() - 1, 'a');
  for (int i = 0; i < 3; ++i) info("t", "{}", msg);
  EXPECT_EQ(std::filesystem::file_size(file), 180u);
  info("t", "{}", msg);
  EXPECT_EQ(std::filesystem::file_size(file), 60u);
  // A record longer than the limit still goes into an empty file whole.
  close_file();
  std::filesystem::remove(file);
  ASSERT_TRUE(open_file(dir / "nested", 200));
  info("t", "{}", std::string(300, 'b'));
  EXPECT_GT(std::filesystem::file_size(file), 300u);
  info("t", "after");
  EXPECT_NE(slurp(file).find("after"), std::string::npos);
  EXPECT_EQ(slurp(file).find("bbbb"), std::string::npos);
  close_file();
  set_stdout(true);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmorin::log
