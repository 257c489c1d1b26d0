/*
 * Checks that version text parses strictly, prints back unchanged and orders by precedence, with
 * each sample going through v().
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

// Text that does not parse marks the test failed and yields a default Version, so the caller
// carries on.
Version v(const char* text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? r.take() : Version{};
}

TEST(Version, ParsesAndPrints) {
  Version a = v("0.1.17");
  EXPECT_EQ(a.major, 0u);
  EXPECT_EQ(a.minor, 1u);
  EXPECT_EQ(a.patch, 17u);
  EXPECT_TRUE(a.pre.empty());
  EXPECT_TRUE(a.build.empty());
  Version b = v("1.2.3-rc.1+build.5");
  EXPECT_EQ(b.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(b.build, "build.5");
  EXPECT_EQ(b.to_string(), "1.2.3-rc.1+build.5");
  for (const char* bad : {"", "0.1", "0.1.17.2", "v0.1.17", "01.1.17", "0.1.x", "0.1.17-",
                          "0.1.17-rc..1", "0.1.17-01", "0.1.17+", "0.1.17 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

TEST(Version, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.1.16", "0.1.17-alpha", "0.1.17-alpha.1", "0.1.17-alpha.beta",
                             "0.1.17-beta.2", "0.1.17-beta.11", "0.1.17-rc", "0.1.17",
                             "0.1.18", "0.2.0", "0.10.0", "1.0.0"};
  // Comparing neighbours gives 11 checks for 12 entries. Numeric parts compare as numbers: beta.2
  // is below beta.11.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
  // Build metadata is parsed and printed but has no part in equality.
  EXPECT_EQ(v("0.1.17+a"), v("0.1.17+b"));
  EXPECT_FALSE(v("0.1.17") > v("0.1.17"));
}

}  // namespace
}  // namespace velmorin
