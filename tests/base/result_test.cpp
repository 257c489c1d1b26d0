/*
 * Checks that Result carries either a value or an Error through VTRY and VTRY_CTX, which leave the
 * calling function at the first failure, and that added context is joined in front of the cause.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}

// Text that is too short is still handled: the terminating zero is not a digit, so reading stops
// there and goes no further.
Result<int> sum_two(const char* s) {
  int a = VTRY_CTX(parse_digit(s[0]), "reading the first digit");
  int b = VTRY(parse_digit(s[1]));
  return a + b;
}

Result<void> check(bool good) {
  if (!good) return Error("bad");
  return ok();
}

Result<void> check_twice(bool a, bool b) {
  // When this fails, the second check is not run and the error passes on without added context.
  VTRY(check(a));
  VTRY_CTX(check(b), "second check");
  return ok();
}

TEST(Result, ValuesAndErrorsTravelThroughTry) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto first = sum_two("x4");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "reading the first digit");
  EXPECT_EQ(first.error().chain(), "reading the first digit: not a digit");
  auto second = sum_two("3y");
  EXPECT_EQ(second.error().chain(), "not a digit");

  EXPECT_TRUE(check_twice(true, true));
  EXPECT_EQ(check_twice(false, true).error().chain(), "bad");
  EXPECT_EQ(check_twice(true, false).error().chain(), "second check: bad");
}

TEST(Error, ChainJoinsOutermostFirst) {
  Error e("connection refused");
  // context() changes the error in place and can be chained; the latest text becomes message(),
  // while root() keeps the first.
  e.context("uploading the recording").context("transcribing");
  EXPECT_EQ(e.message(), "transcribing");
  EXPECT_EQ(e.root(), "connection refused");
  EXPECT_EQ(e.chain(), "transcribing: uploading the recording: connection refused");
  auto r = Result<int>(Error("inner")).context("outer");
  EXPECT_EQ(r.error().chain(), "outer: inner");
}

}  // namespace
}  // namespace velmorin
