// The site's addresses as log lines name them.
#include "webapp/address.hpp"

#include <gtest/gtest.h>

namespace velmorin::webapp {
namespace {

TEST(OriginText, NamesWhereAnAddressLeadsWithItsPort) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://app.velmorin.test/session?t=secret", "https://app.velmorin.test"},
      {"https://app.velmorin.test:8443/session?t=secret", "https://app.velmorin.test:8443"},
      {"http://127.0.0.1:4000/s#t", "http://127.0.0.1:4000"},
      // A default port written out says nothing more.
      {"https://app.velmorin.test:443/s", "https://app.velmorin.test"},
      {"https://user:pw@Elsewhere.TEST:9/s", "https://elsewhere.test:9"},
      {"/session", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_text(c.address), c.origin) << c.address;
}

}  // namespace
}  // namespace velmorin::webapp
