// Self-signed certificates made at test time, so that a TLS peer can be trusted by the one
// test that made it and by nothing else.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmorin::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 certificate for `hosts` (names and IP addresses), valid from an hour ago for a day.
Result<TestCertificate> make_self_signed(const std::vector<std::string>& hosts);

}  // namespace velmorin::test
