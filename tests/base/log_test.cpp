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
      // Text that reads other than it is: overrides and isolates turn a line around, zero widths
      // hide inside a word.
      {"x\xe2\x80\xae" "evil\xe2\x80\xac \xe2\x81\xa6" "iso\xe2\x81\xa9 \xd8\x9c",
       "x\\u202eevil\\u202c \\u2066iso\\u2069 \\u061c"},
      {"to\xe2\x80\x8b" "ken \xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f \xe2\x81\xa0 \xef\xbb\xbf \xe1\xa0\x8e",
       "to\\u200bken \\u200d\\u200e\\u200f \\u2060 \\ufeff \\u180e"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      // Characters beside the escaped ones stay, and a cut sequence is left as it is.
      {"\xe2\x80\x9c\xe2\x80\xa6\xe2\x81\xb0 \xe2\x80", "\xe2\x80\x9c\xe2\x80\xa6\xe2\x81\xb0 \xe2\x80"},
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

// A page asking the same wrong thing again and again must not push the start of the run out of
// the file: one line of the kind, then counts.
TEST(Log, RepeatedWarningsAreWrittenOnceThenCounted) {
  ManualClock clock;
  set_repeat_clock(&clock);
  auto dir = std::filesystem::temp_directory_path() / ("velmorin-log-rep-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  set_stdout(false);
  ASSERT_TRUE(open_file(dir));
  Capture cap;
  info("t", "the start");
  const std::string url(400, 'u');
  auto asked = [&](int i) {
    warn_repeated("t::webapp", "the page asked for {}, which it may not", url + std::to_string(i));
  };
  for (int i = 0; i < 1'000; ++i) asked(i);
  // Another kind is its own, and an ordinary warning is never held back.
  warn_repeated("t::webapp", "the page went to {}", "x");
  warn("t::webapp", "the page went to {}", "y");
  warn("t::webapp", "the page went to {}", "y");
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(r.message.substr(0, 40));
    return out;
  };
  EXPECT_EQ(messages(), (std::vector<std::string>{"the start", "the page asked for " + std::string(21, 'u'),
                                                  "the page went to x", "the page went to y",
                                                  "the page went to y"}));

  // The count goes out once the interval has passed, with the next record of any kind.
  clock.advance(kRepeatEvery);
  info("t", "later");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[5].message, "999 more like \"the page asked for {}, which it may not\" in the last 5s");
  EXPECT_EQ(records[5].level, Level::Warn);
  EXPECT_EQ(records[5].target, "t::webapp");
  EXPECT_EQ(records[6].message, "later");

  // Quiet for the interval, the next is written whole; a flood that goes on writes a count at
  // most every interval, and nothing whole again.
  const std::string kind = "the page asked for {}, which it may not";
  for (int s = 0; s < 20; ++s) {
    for (int i = 0; i < 10; ++i) asked(i);
    clock.advance(std::chrono::milliseconds(500));
  }
  records = cap.records();
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[7].message.substr(0, 19), "the page asked for ");
  EXPECT_EQ(records[8].message, "100 more like \"" + kind + "\" in the last 5s");
  // What is owed goes out before the next run begins.
  clock.advance(kRepeatEvery);
  asked(7);
  records = cap.records();
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[9].message, "99 more like \"" + kind + "\" in the last 10s");
  EXPECT_EQ(records[10].message.substr(0, 19), "the page asked for ");

  EXPECT_NE(slurp(dir / "velmorin.log").find("the start"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(dir / "velmorin.log"), 3'000u);
  close_file();
  set_stdout(true);
  set_repeat_clock(nullptr);
  std::filesystem::remove_all(dir);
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
