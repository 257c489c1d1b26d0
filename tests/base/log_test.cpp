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

// Outside text cannot forge a line or wipe the file: control characters are written out, and a
// long value is cut with a mark where it is formatted; the program's own words stay as written.
TEST(Log, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"bad gateway\n[2026-01-01][00:00:00][velmorin_desktop_lib][ERROR] forged",
       "bad gateway\\n[2026-01-01][00:00:00][velmorin_desktop_lib][ERROR] forged"},
      {"a\rb\tc\x1b[31md\x7f", "a\\rb\\tc\\u001b[31md\\u007f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"c1 \xc2\x9b" "2J, separators \xe2\x80\xa8\xe2\x80\xa9", "c1 \\u009b2J, separators \\u2028\\u2029"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {std::string(kValueLimit, 'x'), std::string(kValueLimit, 'x')},
      {std::string(45'000, 'x'), std::string(kValueLimit, 'x') + "\xe2\x80\xa6[cut from 45000 bytes]"},
      // Never half a character.
      {std::string(kValueLimit - 1, 'x') + "\xc3\xa9" + "tail",
       std::string(kValueLimit - 1, 'x') + "\xe2\x80\xa6[cut from 405 bytes]"},
  };
  for (const auto& c : cases) {
    Capture cap;
    warn("velmorin_desktop_lib::webapp", "the site went to {}, which is off the site", c.value);
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "the site went to " + c.shown + ", which is off the site");
  }
  // Every kind of text argument is cut, other arguments pass as they are.
  Capture cap;
  const std::string long_text(1'000, 'y');
  info("t", "{} {} {} {:>5}", long_text.c_str(), std::string_view(long_text), 42, "ab");
  auto cut = std::string(kValueLimit, 'y') + "\xe2\x80\xa6[cut from 1000 bytes]";
  EXPECT_EQ(cap.records().at(0).message, cut + " " + cut + " 42    ab");
  // What escaping makes of a long message is cut as a whole.
  info("t", "{}{}{}{}{}{}", std::string(400, '\n'), std::string(400, '\n'), std::string(400, '\n'),
       "", "", "");
  EXPECT_LE(cap.records().at(1).message.size(), kMessageLimit + 40);
}

TEST(Log, TheFileIsTheUsersOwnAndOneLongValueKeepsItsHistory) {
  auto dir = std::filesystem::temp_directory_path() / ("velmorin-log-own-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  set_stdout(false);
  ASSERT_TRUE(open_file(dir / "state" / "app"));
  auto file = dir / "state" / "app" / "velmorin.log";
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(dir / "state").permissions(), perms(0700));
  EXPECT_EQ(std::filesystem::status(dir / "state" / "app").permissions(), perms(0700));
  EXPECT_EQ(std::filesystem::status(file).permissions(), perms(0600));
  info("t", "the history");
  warn("t", "the site asked for {}", std::string(45'000, 'u'));
  EXPECT_NE(slurp(file).find("the history"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(file), 1'000u);
  close_file();

  // A folder and file made before are tightened when the log opens.
  std::filesystem::permissions(dir / "state" / "app", perms(0755));
  std::filesystem::permissions(file, perms(0644));
  ASSERT_TRUE(open_file(dir / "state" / "app"));
  EXPECT_EQ(std::filesystem::status(dir / "state" / "app").permissions(), perms(0700));
  EXPECT_EQ(std::filesystem::status(file).permissions(), perms(0600));
  EXPECT_NE(slurp(file).find("the history"), std::string::npos);
  close_file();
  set_stdout(true);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmorin::log
