#include "base/text.hpp"

#include <gtest/gtest.h>

namespace velmorin::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\u00a0\u2002word\u3000\u2029", "word"},
      {"\u0085x\u205f", "x"},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // not white space
      {"caf\u00e9 ", "caf\u00e9"},
      {"\xff x \xfe", "\xff x \xfe"},
      {" \xe2\x80", "\xe2\x80"},  // a cut sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \u3000 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, BlankIsNothingButWhiteSpace) {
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

}  // namespace
}  // namespace velmorin::text
