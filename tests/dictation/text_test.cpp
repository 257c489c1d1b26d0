#include "dictation/text.hpp"

#include <gtest/gtest.h>

namespace velmorin::dictation {
namespace {

TEST(Text, Blank) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true},  // no-break, ideographic, line sep, NEL
      {"  hello  ", false},
      {"\xE2\x80\x8B", false},  // a zero-width space is not white space
      {"\xC2", false},          // cut short: not text, so not blank
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(Text, Seconds) {
  EXPECT_EQ(seconds_of(32000), "2.0");
  EXPECT_EQ(seconds_of(24000), "1.5");
  EXPECT_EQ(seconds_of(0), "0.0");
  EXPECT_EQ(seconds_of(14'400'000), "900.0");
}

}  // namespace
}  // namespace velmorin::dictation
