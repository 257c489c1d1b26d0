/*
 * Checks that sample counts become seconds at 16,000 samples a second, with one decimal.
 */
#include "dictation/text.hpp"

#include <gtest/gtest.h>

namespace velmorin::dictation {
namespace {

TEST(Text, Seconds) {
  EXPECT_EQ(seconds_of(32000), "2.0");
  EXPECT_EQ(seconds_of(24000), "1.5");
  EXPECT_EQ(seconds_of(0), "0.0");
  EXPECT_EQ(seconds_of(14'400'000), "900.0");
}

}  // namespace
}  // namespace velmorin::dictation
